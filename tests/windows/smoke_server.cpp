// The catalogue for the Windows smoke and job tests: a TLS server on
// 127.0.0.1 that answers the program's GraphQL requests with three hits and
// one series, one connection at a time, and writes one line per request to a
// log. Given a folder, it answers a GET with the file of that name there
// (the FFmpeg archive, the episodes' audio), and the searches with the
// folder's search.json and programSet.json ("data" of the reply) if present.
//
//   smoke_server PORT CERT_FILE KEY_FILE LOG_FILE [FOLDER]
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

// The arguments go into the JSON unescaped, so they must hold no quotes or backslashes. extra is
// raw JSON placed after the audios array: either empty or starting with its own comma.
std::string episode(const std::string& id, const std::string& title, const std::string& extra) {
    return R"({"id":")" + id + R"(","title":")" + title +
           R"(","publishDate":"2026-03-04T05:06:07+01:00","duration":1805,)"
           R"("sharingUrl":"https://www.ardaudiothek.de/episode/)" + id + R"(",)"
           R"("audios":[{"url":"https://media.example/)" + id + R"(.mp3"}])" + extra + "}";
}

// An empty file gives an empty string; nullopt means that it could not be opened, which callers
// answer with a 404 or the built-in data.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The length counts bytes, not characters, so binary bodies and UTF-8 text both fit. Connection:
// close matches the main loop, which reads one request per connection.
std::string http_reply(const std::string& status, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// GET /NAME: the folder's file NAME; nothing outside the folder.
std::string file_reply(const std::string& request, const std::string& folder) {
    // For "GET /ffmpeg.zip HTTP/1.1" start is 4 and end is 15, so the name is the 10 characters
    // from 5 on. A bare "/" gives an empty name and a 404. A query string would count as part of
    // the name.
    const size_t start = request.find(' ') + 1, end = request.find(' ', start);
    const std::string name = request.substr(start + 1, end - start - 1);
    if (folder.empty() || name.empty() || name.find("..") != std::string::npos || name.find('/') != std::string::npos)
        return http_reply("404 Not Found", "text/plain", "not here\n");
    const auto body = read_file(folder + "/" + name);
    if (!body) return http_reply("404 Not Found", "text/plain", "not here\n");
    return http_reply("200 OK", "application/octet-stream", *body);
}

std::string reply_for(const std::string& request, const std::string& folder) {
    if (request.rfind("GET ", 0) == 0) return file_reply(request, folder);
    // Whatever is neither a GET nor holds this text is answered as a programme set. main repeats
    // both tests for its log, so a change here has to be made there too.
    const bool search = request.find("query Search") != std::string::npos;
    if (!folder.empty()) {
        // The file's content becomes the value of "data" as it stands, so it must be valid JSON
        // without that wrapper. If it can't be opened, the built-in reply below is used.
        if (const auto data = read_file(folder + (search ? "/search.json" : "/programSet.json")))
            return http_reply("200 OK", "application/json", R"({"data":)" + *data + "}");
    }
    std::string data;
    if (search) {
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
    return http_reply("200 OK", "application/json", R"({"data":)" + data + "}");
}

// In slices with short pauses: a large file takes a few seconds, so that a
// progress dialog stays up long enough to be seen.
void send_all(SSL* ssl, const std::string& reply) {
    constexpr size_t SLICE = 256 * 1024;
    for (size_t at = 0; at < reply.size(); at += SLICE) {
        // A reply of 600 KiB goes out as 256, 256 and 88 KiB with 20 ms after each; one of up to
        // 256 KiB goes in a single write without a pause.
        const int n = static_cast<int>(std::min(SLICE, reply.size() - at));
        // Without partial writes enabled, SSL_write returns n or an error, so another result means
        // the connection has failed and the rest is dropped.
        if (SSL_write(ssl, reply.data() + at, n) != n) return;
        if (reply.size() > SLICE) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Header and body of one request, by its Content-Length.
bool read_request(SSL* ssl, std::string& raw) {
    char buf[16384];
    for (;;) {
        // Searched afresh after each read, as the blank line may arrive split over two of them.
        const size_t end = raw.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t length = 0;
            std::string header = raw.substr(0, end);
            // Header names ignore case. Only this copy is lowered, since raw is later searched for
            // "query Search" in its exact case.
            for (char& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const size_t at = header.find("\r\ncontent-length:");
            // 17 is the length of the searched text, line break included; strtoul skips the space
            // after the colon. Without the header the length stays 0, so a GET is complete at its
            // blank line.
            if (at != std::string::npos) length = std::strtoul(header.c_str() + at + 17, nullptr, 10);
            // The 4 is the blank line's own bytes: with end at 100 and a body of 20, the request
            // is complete at 124 bytes.
            if (raw.size() >= end + 4 + length) return true;
        }
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return false;
        raw.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s PORT CERT_FILE KEY_FILE LOG_FILE [FOLDER]\n", argv[0]);
        return 2;
    }
    const std::string folder = argc == 6 ? argv[5] : "";
    // A client that hangs up during a reply would otherwise end the whole server by signal;
    // ignored, the write fails and send_all returns.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, argv[2]) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[3], SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    // Lets a new run bind the port while connections of the previous one still linger in
    // TIME_WAIT.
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
            const bool get = raw.rfind("GET ", 0) == 0;
            std::fprintf(log, "%s %s\n", raw.substr(0, raw.find("\r\n")).c_str(),
                         get ? "file" : search ? "search" : "programSet");
            // Written out before the reply is sent, so a client that has its answer can count on
            // finding its line in the log.
            std::fflush(log);
            send_all(ssl, reply_for(raw, folder));
            SSL_shutdown(ssl);
        } else {
            std::fprintf(log, "failed handshake or request\n");
            std::fflush(log);
        }
        // SSL_set_fd leaves the socket with the caller, so SSL_free does not close it and close
        // has to follow.
        SSL_free(ssl);
        close(fd);
    }
}
