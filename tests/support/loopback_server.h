#pragma once

// Loopback HTTP(S) servers for network tests.
//
//   test_support::TestPki pki;                        // throwaway CAs and certificates
//   test_support::LoopbackServer server(
//       [](const std::string& raw) { return test_support::http_reply(200, "OK", "{}"); },
//       {.tls = pki.server()});
//   client.get(server.url("/graphql"), /*ca_file=*/pki.ca_file());
//   server.requests();                                // raw bytes of each request
//
// The server listens on 127.0.0.1 at an ephemeral port, handles every
// connection on a thread of its own, reads one request (header and a body of
// Content-Length bytes), answers with the handler's raw reply bytes and closes.
// The destructor stops it, also while connections are held open.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace test_support {

// A certificate (PEM, chain) and its private key (PEM).
struct TlsIdentity {
    std::string cert_file;
    std::string key_file;
};

// A full HTTP/1.1 reply with Content-Type, Content-Length and Connection: close.
std::string http_reply(int status, std::string_view reason, std::string_view body,
                       std::string_view content_type = "application/json");

// The part of a raw request after the blank line that ends its header.
std::string request_body(std::string_view raw_request);

// The first byte a "Range: bytes=N-" field of a raw request asks for, if any.
std::optional<size_t> requested_range_start(std::string_view raw_request);

// The value of a header field of a raw request (name in any letter case).
std::optional<std::string> request_header(std::string_view raw_request, std::string_view name);

// A resource as a static file server holds it.
struct ServedFile {
    std::string bytes{};
    std::string content_type = "audio/mpeg";
    std::string etag{};           // sent when not empty, and so is
    std::string last_modified{};
    bool honour_range = true;     // false: every request gets 200 and the whole
    bool honour_if_range = true;  // an If-Range naming another validator gets the whole
    bool total_known = true;      // false: "Content-Range: bytes a-b/*"
    bool chunked = false;         // a 200 without a length, in chunks of 16 KiB
    bool unsized = false;         // a 200 without a length, ended by closing the connection
};
// A port on 127.0.0.1 that nobody listens on (a server or proxy that is down).
int closed_port();

// The reply a static file server gives: 200 with the whole resource, or 206
// from the byte "Range: bytes=N-" asks for (416 past the end).
std::string serve_file(std::string_view raw_request, const ServedFile& file);

// A reply that serves `resource` as a static file server does: 206 with
// Content-Range for a "Range: bytes=N-" request (416 past its end), else 200.
// honour_range false answers every request with 200 and the whole resource.
std::string range_reply(std::string_view raw_request, std::string_view resource,
                        std::string_view content_type = "application/octet-stream", bool honour_range = true);

enum class ServerMode {
    answer,                // read the request, reply, close
    silent_on_accept,      // accept, then neither read nor write (no TLS handshake either)
    silent_after_request,  // read the request (after the handshake), then stay silent
    reset_after_request,   // read the request, then reset the connection (RST)
};

struct ServerOptions {
    std::optional<TlsIdentity> tls{};  // unset: plain HTTP
    ServerMode mode = ServerMode::answer;
    std::chrono::milliseconds delay{0};  // wait this long before replying
    std::optional<size_t> cut_after{};   // send only this many reply bytes, then close
    bool hold_after_cut = false;         // ... or, instead of closing, stay silent
    std::function<bool()> resume_when{}; // ... or wait until this holds, then send the rest
    std::optional<size_t> cut_first{};   // cut only the first this many requests (unset: all)
    std::optional<size_t> bytes_per_second{};  // send the reply no faster than this
    int port = 0;  // 0: an ephemeral one
};

class LoopbackServer {
public:
    // Returns the raw reply bytes (status line, header, body) for a raw request.
    using Handler = std::function<std::string(const std::string& raw_request)>;

    explicit LoopbackServer(Handler handler, ServerOptions options = {});
    // Answers every request with the same raw reply.
    explicit LoopbackServer(std::string fixed_reply, ServerOptions options = {});
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const;
    // The name url() gives the server: 127.0.0.1, but localhost for TLS on
    // Windows, where libcurl's Schannel matches a certificate's DNS names only.
    std::string host() const;
    // "http(s)://<host>:<port><path>"
    std::string url(std::string_view path = "/graphql") const;

    // Raw bytes of each request read so far, in order of arrival.
    std::vector<std::string> requests() const;
    // Connections accepted so far (also those whose handshake failed).
    size_t connections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A throwaway PKI in a fresh temporary folder, removed with the object.
// Certificates name 127.0.0.1 (IP SAN) and localhost (DNS SAN).
class TestPki {
public:
    TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // The CA a test hands the client, and a server identity it signed.
    const std::string& ca_file() const { return ca_file_; }
    const TlsIdentity& server() const { return server_; }
    // A second CA the client is not given, and a server identity it signed.
    const std::string& untrusted_ca_file() const { return untrusted_ca_file_; }
    const TlsIdentity& untrusted_server() const { return untrusted_server_; }

private:
    TempDir dir_{"sendefang-pki"};
    std::string ca_file_;
    TlsIdentity server_;
    std::string untrusted_ca_file_;
    TlsIdentity untrusted_server_;
};

}  // namespace test_support
