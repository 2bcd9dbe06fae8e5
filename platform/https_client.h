#pragma once

// The one HTTP(S) client of the program, a thin layer over libcurl.
// Every request gets a connection of its own, HTTP/1.1, no cookie store,
// libcurl's default proxy (https_proxy, no_proxy and their kin), and
// certificate verification (the system's trust store unless a CA
// file is given). A final status outside 200..299 fails the request before
// the body is read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform::https {

// Calls curl_global_init once. The program calls it at start, before any thread.
void global_init();

// Called while the body arrives: bytes received so far and the expected total
// (0 when the server did not announce one).
using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

struct Request {
    std::string url;
    // A POST with this body; a GET without.
    std::optional<std::string> post_body;
    // Header fields sent in this order after the ones the client writes itself.
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the request carries only Host, Content-Length (for a POST) and
    // `headers`, in that order: libcurl's own Accept, Expect and default
    // Content-Type are left out.
    bool exact_headers = false;
    // Limit for connecting (TLS handshake included), for sending and for each
    // wait for reply data. Unset: no limit of the program's own.
    std::optional<std::chrono::milliseconds> timeout;
    // A PEM file with the only CAs to trust; empty: the system's trust store.
    std::string ca_file;
    Progress progress;
};

struct Response {
    long status = 0;
    std::string reason;  // from the status line, UTF-8
    std::string body;
};

// Any failure of a request: name resolution, connection, TLS, time-out, a cut reply.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A final reply with a status outside 200..299; what() is "HTTP Error 404: Not Found".
class HttpStatusError : public Error {
public:
    HttpStatusError(long status, std::string reason);
    long status() const { return status_; }
    const std::string& reason() const { return reason_; }

private:
    long status_;
    std::string reason_;
};

// Sends the request and reads the whole reply. Throws Error or HttpStatusError.
Response perform(const Request& request);

}  // namespace platform::https
