// The catalogue for the Windows smoke test: a TLS server on 127.0.0.1 that
// answers the program's GraphQL requests with three hits and one series, one
// connection at a time, and writes one line per request to a log.
//
//   smoke_server PORT CERT_FILE KEY_FILE LOG_FILE
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string episode(const std::string& id, const std::string& title, const std::string& extra) {
    return R"({"id":")" + id + R"(","title":")" + title +
           R"(","publishDate":"2026-03-04T05:06:07+01:00","duration":1805,)"
           R"("sharingUrl":"https://www.ardaudiothek.de/episode/)" + id + R"(",)"
           R"("audios":[{"url":"https://media.example/)" + id + R"(.mp3"}])" + extra + "}";
}

std::string reply_for(const std::string& request) {
    std::string data;
    if (request.find("query Search") != std::string::npos) {
        std::string hits;
        for (int i = 1; i <= 3; ++i) {
            if (i > 1) hits += ",";
            hits += episode("hit" + std::to_string(i), "Treffer " + std::to_string(i),
                            R"(,"programSet":{"title":"Krimi","publicationService":)"
                            R"({"title":"WDR 5","organizationName":"WDR"}})");
        }
        data = R"({"search":{"items":{"nodes":[)" + hits +
               R"(]},"programSets":{"nodes":[{"id":"set1","title":"Krimi"}]}}})";
    } else {
        std::string nodes;
        for (int i = 1; i <= 3; ++i) {
            if (i > 1) nodes += ",";
            nodes += episode("ep" + std::to_string(i), "Folge " + std::to_string(i), "");
        }
        data = R"({"programSet":{"title":"Krimi-H\u00f6rspiel","publicationService":)"
               R"({"title":"NDR Info","organizationName":""},"items":{"nodes":[)" + nodes + "]}}}";
    }
    const std::string body = R"({"data":)" + data + "}";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Header and body of one request, by its Content-Length.
bool read_request(SSL* ssl, std::string& raw) {
    char buf[16384];
    for (;;) {
        const size_t end = raw.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t length = 0;
            std::string header = raw.substr(0, end);
            for (char& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const size_t at = header.find("\r\ncontent-length:");
            if (at != std::string::npos) length = std::strtoul(header.c_str() + at + 17, nullptr, 10);
            if (raw.size() >= end + 4 + length) return true;
        }
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return false;
        raw.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PORT CERT_FILE KEY_FILE LOG_FILE\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, argv[2]) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[3], SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0) {
        std::perror("bind");
        return 1;
    }
    std::FILE* log = std::fopen(argv[4], "a");
    if (!log) return 1;
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        std::string raw;
        if (SSL_accept(ssl) == 1 && read_request(ssl, raw)) {
            const bool search = raw.find("query Search") != std::string::npos;
            std::fprintf(log, "%s %s\n", raw.substr(0, raw.find("\r\n")).c_str(), search ? "search" : "programSet");
            std::fflush(log);
            const std::string reply = reply_for(raw);
            SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
            SSL_shutdown(ssl);
        } else {
            std::fprintf(log, "failed handshake or request\n");
            std::fflush(log);
        }
        SSL_free(ssl);
        close(fd);
    }
}
