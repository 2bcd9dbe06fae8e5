#pragma once

// A real nginx from the system, for tests that need a server's own ways
// rather than a loopback stand-in (POSIX only).
//
//   if (!test_support::nginx_installed()) GTEST_SKIP() << ...;
//   test_support::TestPki pki;
//   test_support::NginxServer nginx(pki.server(), "location / { ssi on; }");
//   write a file into nginx.root(), fetch nginx.url("/e.mp3") with pki.ca_file()
//
// It runs as a child of the test (not as a daemon) with a configuration,
// logs and temporary folders of its own in a fresh folder, listens with TLS
// on 127.0.0.1 at a free port and serves root(). The destructor stops it and
// removes the folder.

#include "tests/support/loopback_server.h"

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace test_support {

inline constexpr const char* kNginxProgram = "/usr/sbin/nginx";
bool nginx_installed();

class NginxServer {
public:
    // `directives` go into the server block as they are; "{root}" in them
    // stands for root(). Throws std::runtime_error, with nginx's error log,
    // when it does not start listening within 10 seconds.
    NginxServer(const TlsIdentity& tls, const std::string& directives);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port><path>"
    std::string url(std::string_view path) const;
    // The folder it serves.
    const std::filesystem::path& root() const { return root_; }
    // What nginx logged so far (for a failing test's message).
    std::string error_log() const;

private:
    void stop();

    TempDir dir_{"nginx-test"};
    std::filesystem::path root_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace test_support
