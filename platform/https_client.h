#pragma once

// The one HTTP(S) client of the program, a thin layer over libcurl.
// Every request gets a connection of its own, HTTP/1.1, no cookie store,
// libcurl's proxy variables (https_proxy, no_proxy and their kin) or, when
// none is set, the system's proxy setting (system_proxy.h), and
// certificate verification (the system's trust store unless a CA
// file is given). A final status outside 200..299 fails the request before
// the body is read.

#include "platform/proxy_variables.h"
#include "platform/system_proxy.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::https {

// Calls curl_global_init once. The program calls it at start, before any thread.
void global_init();

// Called while the body arrives: bytes received so far and the expected total
// (0 when the server did not announce one).
using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// What the final reply announced, known before its first body byte.
struct ReplyStart {
    long status = 0;                          // 200 or 206 (partial content) ...
    std::optional<std::uint64_t> content_length;  // of this reply's body
    std::optional<std::uint64_t> range_start;     // 206: first byte of the part sent
    std::optional<std::uint64_t> full_length;     // 206 or 416: size of the whole resource, when announced
    std::string etag;                             // validators, as sent (empty: none)
    std::string last_modified;
    std::string content_encoding;                 // as sent (empty: none)
    std::string content_type;                     // as sent (empty: none)
    std::string retry_after;                      // as sent, for a reply that says when to ask again
    std::string date;                             // the server's clock, which Retry-After's date refers to
};

// Given each piece of the body as it arrives; false aborts the transfer (Aborted).
using BodySink = std::function<bool(std::string_view chunk)>;

struct Request {
    std::string url;
    // A POST with this body; a GET without.
    std::optional<std::string> post_body;
    // Header fields sent in this order after the ones the client writes itself.
    // A User-Agent among them also goes with a proxy's CONNECT.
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
    // Called on the calling thread at least once a second while the request
    // runs, also while nothing arrives.
    std::function<void()> tick;
    // When set, the body goes here piece by piece and Response::body stays empty.
    BodySink body_sink;
    // Called once for the final reply, before its body; false aborts (Aborted).
    std::function<bool(const ReplyStart&)> reply_start;
    // Above 0: asks for the resource from this byte on ("Range: bytes=N-").
    // The server may still answer 200 with the whole resource; ReplyStart tells.
    std::uint64_t start_offset = 0;
    // Follow redirects (at most max_redirects, to http and https only). Off: a
    // 3xx reply fails like any other status outside 200..299. Not with exact_headers.
    bool follow_redirects = false;
    long max_redirects = 10;
    // A redirect to anything but https fails the request (RedirectRefused).
    bool https_redirects_only = false;
    // The system's proxy setting, used when no proxy variable is set. Unset:
    // the current user's (Windows' Internet settings; none elsewhere). A
    // redirect keeps the choice made for `url`.
    std::optional<system_proxy::Setting> system_proxy;
    // Refuses a body above this many bytes (BodyTooLarge), by its announced
    // length before it arrives or else once it grows beyond. Unset: no limit.
    std::optional<std::uint64_t> max_body_bytes;
    // Header fields sent only with a range request (start_offset above 0),
    // such as If-Range.
    std::vector<std::pair<std::string, std::string>> range_headers;
};

struct Response {
    long status = 0;
    std::string reason;  // from the status line, UTF-8
    std::string body;
};

// What the socket layer reported, told apart where the user can act on it.
enum class SocketFault { other, refused, reset, unreachable };

// How libcurl ended a transfer, told apart where the user can act on it.
enum class TransferFault {
    other,
    resolve_host,
    resolve_proxy,
    connect,
    send,
    receive,
    secure_connect,      // the TLS handshake
    cut_short,           // the reply ended before its announced length
    no_reply,            // closed without a reply
    untrusted,           // the server's certificate
    ca_file,             // the client's own CA file could not be read
    too_many_redirects,
    timed_out,           // libcurl's own limit
};

// A failure as a kind with its facts; the words for the user are made above
// this layer (messages/).
struct Failure {
    enum class Kind {
        words,               // the caller's own words: what()
        transfer,            // libcurl ended it: transfer, socket, library
        stalled,             // nothing came or went for `timeout`
        aborted,             // the body sink or reply_start said stop
        too_large,           // the body passed `limit` bytes
        bad_address,         // `address` makes no URL
        no_library,          // libcurl could not set up a transfer
        redirect_refused,    // to `address`, not https
        proxy_refused,       // `proxy` answered the tunnel with `proxy_status`
        proxy_sign_in,       // `proxy` asked for a sign-in the program could not give (407)
        proxy_credentials,   // `proxy` refused the name and password of its address (407)
        proxy_unreachable,   // `proxy`: library
        server_unreachable,  // `address`: library, or `proxy` answered `proxy_status` (5xx)
        http_status,         // HttpStatusError
    };
    Kind kind = Kind::words;
    TransferFault transfer = TransferFault::other;
    SocketFault socket = SocketFault::other;
    std::string library;               // libcurl's own words
    std::string address;               // the server ("host", "host:port"), a redirect's target, a request's address
    std::optional<std::string> proxy;  // "host:port" of the proxy; unset when not known
    long proxy_status = 0;
    std::uint64_t limit = 0;
    std::chrono::milliseconds timeout{0};
};

// Any failure of a request: name resolution, connection, TLS, time-out, a
// cut reply. what() is a short technical text in English, never the user's.
class Error : public std::runtime_error {
public:
    // A failure in the caller's own words, which what() gives back.
    explicit Error(const std::string& words);
    explicit Error(Failure failure);
    const Failure& failure() const { return failure_; }

private:
    Failure failure_;
};

// A final reply with a status outside 200..299; what() is "HTTP Error 404: Not Found".
// reply() holds what its header said (a 416's Content-Range total, Retry-After).
class HttpStatusError : public Error {
public:
    HttpStatusError(long status, std::string reason, ReplyStart reply = {});
    long status() const { return status_; }
    const std::string& reason() const { return reason_; }
    const ReplyStart& reply() const { return reply_; }

private:
    long status_;
    std::string reason_;
    ReplyStart reply_;
};

// The body sink or reply_start callback returned false.
class Aborted : public Error {
public:
    Aborted();
};

// The body was larger than Request::max_body_bytes.
class BodyTooLarge : public Error {
public:
    explicit BodyTooLarge(std::uint64_t limit);
    std::uint64_t limit() const { return failure().limit; }
};

// A failure that asking again does not mend: a certificate that is not
// trusted, an address or redirect the client does not follow.
class LastingError : public Error {
public:
    using Error::Error;
};

// A redirect to an address that is not https, with https_redirects_only.
class RedirectRefused : public LastingError {
public:
    explicit RedirectRefused(const std::string& target);
};

// The proxy refused the tunnel or asked for a sign-in the program could not give.
class ProxyRefused : public LastingError {
public:
    enum class Why {
        refused,           // its answer to the request outside 2xx
        sign_in,           // 407: no sign-in, or the user's logon, did not do
        credentials,       // 407 after the name and password of the proxy's address
    };
    // `proxy`: "host:port", unset when not known; `status`: its answer.
    ProxyRefused(Why why, std::optional<std::string> proxy, long status);
    Why why() const;
};

// The server, or the proxy on the way, could not be reached.
class Unreachable : public Error {
public:
    // Of kind proxy_unreachable or server_unreachable.
    explicit Unreachable(Failure failure) : Error(std::move(failure)) {}
    bool proxy() const { return failure().kind == Failure::Kind::proxy_unreachable; }
};

// Sends the request and reads the whole reply. Throws Error, Unreachable,
// LastingError (ProxyRefused, RedirectRefused) or HttpStatusError.
Response perform(const Request& request);

}  // namespace platform::https
