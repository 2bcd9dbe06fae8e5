/*
 * Runs nginx as a child process for as long as the object lives. The constructor writes a
 * configuration into a private folder, forks, execs the program and then polls the port until a
 * connection succeeds. Its failure path and the destructor both end the child through stop(). pid_
 * links them: above zero there is a child still to be reaped, and -1 means there is none.
 */
#include "tests/support/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

namespace {

// The search goes on behind the inserted text, so a `to` that contains `from` is not expanded
// again. `from` must not be empty: it would match at each position and the loop would not end.
std::string replaced(std::string text, std::string_view from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A bare TCP connect without a TLS handshake: true says that something listens on the port, not
// that it serves requests.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool nginx_installed() { return ::access(kNginxProgram, X_OK) == 0; }

NginxServer::NginxServer(const TlsIdentity& tls, const std::string& directives) {
    root_ = dir_.path / "root";
    fs::create_directories(root_);
    for (const char* d : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) fs::create_directories(dir_.path / "temp" / d);
    port_ = closed_port();

    const std::string d = dir_.path.string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx reads it.
    std::ofstream(dir_.path / "nginx.conf")
        // As root, the workers would otherwise run as nobody, who cannot read the folder.
        << (::geteuid() == 0 ? "user root;\n" : "")
        << "worker_processes 1;\n"
           "error_log " << d << "/error.log info;\n"
           "pid " << d << "/nginx.pid;\n"
           "events { worker_connections 64; }\n"
           "http {\n"
           "  access_log off;\n"
           "  client_body_temp_path " << d << "/temp/body;\n"
           "  proxy_temp_path " << d << "/temp/proxy;\n"
           "  fastcgi_temp_path " << d << "/temp/fastcgi;\n"
           "  uwsgi_temp_path " << d << "/temp/uwsgi;\n"
           "  scgi_temp_path " << d << "/temp/scgi;\n"
           "  types { audio/mpeg mp3; audio/mp4 m4a; audio/ogg ogg; }\n"
           "  default_type application/octet-stream;\n"
           "  server {\n"
           "    listen 127.0.0.1:" << port_ << " ssl;\n"
           "    ssl_certificate " << tls.cert_file << ";\n"
           "    ssl_certificate_key " << tls.key_file << ";\n"
           "    root " << root_.string() << ";\n"
           "    " << replaced(directives, "{root}", root_.string()) << "\n"
           "  }\n"
           "}\n";

    const std::string program = kNginxProgram;
    // "-e" names the error log before the configuration is read, so errors in the configuration
    // itself land there too. "daemon off" keeps nginx in the foreground; otherwise pid_ would
    // belong to a process that exits at once.
    std::vector<std::string> args = {program, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log", "-g",
                                     "daemon off;"};
    // These pointers lead into the strings of args, which must stay unchanged until execv. They
    // are built before the fork, so the child has only system calls left to make.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // Child and parent both call setpgid, so the group exists whichever of them runs first. When
    // execv fails, the child leaves with 127 and the loop below sees it as ended.
    if (pid_ == 0) {
        // A group of its own, so its workers go with it; and gone with the test.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The port is tried first, then the child: an nginx that exits early, say over a bad
    // directive, is reported at once instead of after 10 seconds.
    for (;;) {
        if (accepts(port_)) return;
        int status = 0;
        const bool ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (ended || std::chrono::steady_clock::now() > deadline) {
            // waitpid has reaped the child and its number may be given out again, so stop() must
            // not signal it.
            if (ended) pid_ = -1;
            // Read now, because dir_ removes the folder when the exception leaves the constructor.
            // The destructor does not run in that case, hence the explicit stop().
            const std::string log = error_log();
            stop();
            throw std::runtime_error(std::string("nginx ") + (ended ? "ended" : "did not listen within 10 s") +
                                     ":\n" + log);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

NginxServer::~NginxServer() { stop(); }

void NginxServer::stop() {
    if (pid_ > 0) {
        // Its fast shutdown; the whole group is killed when that takes longer than 5 seconds.
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool ended = false;
        // waitpid with WNOHANG gives 0 while the child still runs, so this checks about every 20
        // ms.
        while (!(ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!ended) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
}

std::string NginxServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Gives an empty string when there is no log file yet.
std::string NginxServer::error_log() const {
    std::ifstream in(dir_.path / "error.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace test_support
