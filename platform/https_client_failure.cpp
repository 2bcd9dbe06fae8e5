// The client's failures: their kinds and facts, read from a finished transfer.
#include "platform/https_client_internal.h"

#include "platform/address.h"
#include "platform/curl_errors.h"

#include <utility>

namespace platform::https {

namespace {

std::string number(std::uint64_t value) { return std::to_string(value); }

// A short technical account, for logs and tests; the user's words are made in messages/.
std::string summary(const Failure& f) {
    using Kind = Failure::Kind;
    // Built before the switch for whichever case needs them. An unset proxy reads "proxy on the
    // way", so the text never shows an empty name.
    const std::string proxy = "proxy " + f.proxy.value_or("on the way");
    const std::string status = " (HTTP " + std::to_string(f.proxy_status) + ")";
    switch (f.kind) {
        case Kind::words:
        case Kind::transfer: return f.library;
        case Kind::stalled: return "nothing came for " + number(f.timeout.count()) + " ms";
        case Kind::aborted: return "transfer aborted";
        case Kind::too_large: return "reply above " + number(f.limit) + " bytes";
        case Kind::bad_address: return "not an address: " + f.address;
        case Kind::no_library: return "libcurl could not set up a transfer";
        case Kind::redirect_refused: return "redirect to " + f.address + " refused: not https";
        case Kind::proxy_refused: return proxy + " refused the tunnel" + status;
        case Kind::proxy_sign_in: return proxy + " asked for a sign-in" + status;
        case Kind::proxy_credentials: return proxy + " refused the name or password" + status;
        case Kind::proxy_unreachable: return proxy + " unreachable (" + f.library + ")";
        case Kind::server_unreachable:
            // A status other than 0 means a proxy answered in the server's place. With no proxy
            // name and status 503 this gives "server example.org unreachable (proxy on the way
            // (HTTP 503))"; with 0 libcurl's words explain the failure instead.
            if (f.proxy_status != 0) return "server " + f.address + " unreachable (" + proxy + status + ")";
            return "server " + f.address + " unreachable (" + f.library + ")";
        case Kind::http_status: return f.library;
    }
    return f.library;
}

// The other fields keep their defaults. A caller that sets no proxy_status leaves it 0, which
// summary() takes as "no proxy answered".
Failure with(Failure::Kind kind) {
    Failure f;
    f.kind = kind;
    return f;
}

}  // namespace

// The kind stays at its default, words, for which summary() returns library as it is; that is how
// what() gives the caller's text back.
Error::Error(const std::string& words) : Error([&] {
    Failure f;
    f.library = words;
    return f;
}()) {}

// The base class is initialised before failure_, so summary() reads the failure while it is still
// whole and only then is it moved.
Error::Error(Failure failure) : std::runtime_error(summary(failure)), failure_(std::move(failure)) {}

HttpStatusError::HttpStatusError(long status, std::string reason, ReplyStart reply)
    : Error([&] {
          Failure f = with(Failure::Kind::http_status);
          // Runs as part of the base's initialisation, before reason is moved into reason_ below,
          // so the text still finds it filled.
          f.library = "HTTP Error " + std::to_string(status) + ": " + reason;
          return f;
      }()),
      status_(status),
      reason_(std::move(reason)),
      reply_(std::move(reply)) {}

Aborted::Aborted() : Error(with(Failure::Kind::aborted)) {}

BodyTooLarge::BodyTooLarge(std::uint64_t limit)
    : Error([&] {
          Failure f = with(Failure::Kind::too_large);
          // The limit is kept only in the failure, where limit() reads it; 1048576 makes what()
          // "reply above 1048576 bytes".
          f.limit = limit;
          return f;
      }()) {}

RedirectRefused::RedirectRefused(const std::string& target)
    : LastingError([&] {
          Failure f = with(Failure::Kind::redirect_refused);
          f.address = target;
          return f;
      }()) {}

ProxyRefused::ProxyRefused(Why why, std::optional<std::string> proxy, long status)
    : LastingError([&] {
          // The reason is stored only as the failure's kind. why() maps it back, so a new Why
          // value needs a change in both places.
          Failure f = with(why == Why::refused  ? Failure::Kind::proxy_refused
                           : why == Why::sign_in ? Failure::Kind::proxy_sign_in
                                                 : Failure::Kind::proxy_credentials);
          f.proxy = std::move(proxy);
          f.proxy_status = status;
          return f;
      }()) {}

ProxyRefused::Why ProxyRefused::why() const {
    switch (failure().kind) {
        case Failure::Kind::proxy_sign_in: return Why::sign_in;
        case Failure::Kind::proxy_credentials: return Why::credentials;
        default: return Why::refused;
    }
}

namespace detail {

namespace {

// The address the transfer last asked for (after redirects).
std::string effective_url(CURL* c, const std::string& fallback) {
    // libcurl owns the string behind this pointer; returning it as std::string makes a copy that
    // outlives the handle.
    const char* current = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &current) == CURLE_OK && current && *current) return current;
    return fallback;
}

// The proxy by its address; when not known how libcurl came to it, the
// address it spoke to.
std::optional<std::string> proxy_of(const std::optional<std::string>& proxy, CURL* c) {
    if (proxy) return proxy_address(*proxy);
    const char* ip = nullptr;
    long port = 0;
    if (curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip &&
        curl_easy_getinfo(c, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK)
        return std::string(ip) + ":" + std::to_string(port);
    return std::nullopt;
}

// A proxy's 407: the name and password its address carries were refused, or
// no sign-in that could be given did. Never keeps the name or password.
[[noreturn]] void throw_sign_in_refused(CURL* c, const std::optional<std::string>& proxy) {
    const auto why = proxy && names_user(*proxy) ? ProxyRefused::Why::credentials : ProxyRefused::Why::sign_in;
    throw ProxyRefused(why, proxy_of(proxy, c), 407);
}

Failure unreachable(Failure::Kind kind, std::string library) {
    Failure f = with(kind);
    f.library = std::move(library);
    return f;
}

}  // namespace

std::string host_field(const std::string& url) {
    const auto parts = address::parse_url(url, address::UrlForm::request);
    if (!parts) {
        Failure f = with(Failure::Kind::bad_address);
        f.address = url;
        throw Error(std::move(f));
    }
    std::string host = parts->host;
    const std::string& port = parts->port;
    // A port is dropped only when it belongs to the address's own scheme: https with 443 gives
    // "example.org", while http with 443 gives "example.org:443".
    const bool default_port = port.empty() || (parts->scheme == "https" && port == "443") ||
                              (parts->scheme == "http" && port == "80");
    if (!default_port) host += ":" + port;
    return host;
}

void throw_transfer_failure(CURL* c, CURLcode rc, const char* errbuf, long last_status, const std::string& url,
                            const std::optional<std::string>& set_proxy) {
    // The error buffer tells more about this one transfer but may be empty; the general text for
    // the code then stands in.
    const std::string library = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    const std::string target = effective_url(c, url);
    // Asked only on the paths that need it, and for the address last requested, which after a
    // redirect is not url.
    const auto proxy = [&] { return proxy_in_use(target, set_proxy, curl_variable); };
    // Adds the server's name to a failure. An address that host_field() cannot parse is used
    // whole, so its bad_address error does not replace the failure being reported.
    const auto server = [&](Failure f) {
        try {
            f.address = host_field(target);
        } catch (const Error&) {
            f.address = target;
        }
        return f;
    };

    // Stays 0 when no proxy answered a CONNECT. This is examined before rc, because rc alone does
    // not carry the proxy's status.
    long connect_code = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    // A plain http request whose proxy asked for a sign-in that libcurl then failed to give.
    if (connect_code == 0 && last_status == 407 && proxy()) connect_code = 407;
    // A 2xx answer means the tunnel stood, so the failure came later and rc decides. Otherwise 407
    // becomes a sign-in failure, 502 an Unreachable and 403 a plain refusal; only the 502 is not a
    // LastingError.
    if (connect_code != 0 && (connect_code < 200 || connect_code > 299)) {
        const auto used = proxy();
        if (connect_code == 407) throw_sign_in_refused(c, used);
        // The proxy stands, the server behind it does not answer: it may come back.
        if (connect_code >= 500) {
            Failure f = server(with(Failure::Kind::server_unreachable));
            f.proxy = proxy_of(used, c);
            f.proxy_status = connect_code;
            throw Unreachable(std::move(f));
        }
        throw ProxyRefused(ProxyRefused::Why::refused, proxy_of(used, c), connect_code);
    }

    bool not_connected = rc == CURLE_COULDNT_CONNECT;
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        // Timed out before the TCP connection stood (a name or address that
        // never answered): no local port yet. CONNECT_TIME stays 0 until TLS
        // is done too, so it cannot tell.
        long local_port = 0;
        // Port 0 means no connection was made, and the time-out is reported as unreachable. With a
        // local port such as 50123 the connection stood, and the time-out goes on to
        // transfer_failure() below.
        not_connected = curl_easy_getinfo(c, CURLINFO_LOCAL_PORT, &local_port) == CURLE_OK && local_port == 0;
    }
    const auto proxy_failure = [&](const std::optional<std::string>& used) {
        Failure f = unreachable(Failure::Kind::proxy_unreachable, library);
        f.proxy = proxy_of(used, c);
        return f;
    };
    if (rc == CURLE_COULDNT_RESOLVE_PROXY) throw Unreachable(proxy_failure(proxy()));
    // Needs no look at the proxy: libcurl has a code of its own for a proxy name that does not
    // resolve, handled just above.
    if (rc == CURLE_COULDNT_RESOLVE_HOST)
        throw Unreachable(server(unreachable(Failure::Kind::server_unreachable, library)));
    if (not_connected) {
        // libcurl connects to the proxy first, so the failure is the proxy's.
        if (const auto used = proxy()) throw Unreachable(proxy_failure(used));
        throw Unreachable(server(unreachable(Failure::Kind::server_unreachable, library)));
    }

    // What is left failed after connecting or for a reason unrelated to it. rc also chooses the
    // type thrown; as LastingError derives from Error, a handler for Error must come after one for
    // LastingError.
    Failure failure = transfer_failure(rc, socket_fault_of(c), library);
    if (lasting_failure(rc)) throw LastingError(std::move(failure));
    throw Error(std::move(failure));
}

void throw_status(CURL* c, long status, std::string reason, ReplyStart start, const std::string& url,
                  const std::optional<std::string>& set_proxy) {
    // For https through a tunnel the proxy's 407 answers the CONNECT and ends in
    // throw_transfer_failure() instead. Without a proxy the 407 is the server's own and is thrown
    // as an ordinary HttpStatusError.
    if (status == 407) {
        if (const auto proxy = proxy_in_use(effective_url(c, url), set_proxy, curl_variable))
            throw_sign_in_refused(c, proxy);
    }
    throw HttpStatusError(status, std::move(reason), std::move(start));
}

}  // namespace detail

}  // namespace platform::https
