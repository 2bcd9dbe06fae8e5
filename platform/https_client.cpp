#include "platform/https_client.h"

#include "platform/address.h"
#include "platform/https_client_internal.h"
#include "text/ascii.h"
#include "text/utf8.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace platform::https {

namespace {

using Clock = std::chrono::steady_clock;

Failure no_library() {
    Failure f;
    f.kind = Failure::Kind::no_library;
    return f;
}

struct Transfer {
    const Request* request = nullptr;
    CURL* curl = nullptr;

    long status = 0;
    std::string reason;
    bool status_rejected = false;
    std::string body;

    // Fields of the header block being read.
    bool location_seen = false;
    std::string location;
    std::optional<std::string> refused_redirect;  // a target that https_redirects_only turned down
    ReplyStart start;
    bool aborted = false;  // by the body sink or reply_start
    // A proxy's 407 that libcurl may answer with the user's logon; the next
    // header block tells whether it did.
    bool proxy_logon_offered = false;
    bool too_large = false;
    std::uint64_t received = 0;

    // When a byte last arrived or left; the transfer loop watches it.
    Clock::time_point last_activity = Clock::now();

    curl_off_t reported = -1;
    std::exception_ptr callback_error;
};

// The value of a header line "Name: value\r\n" when its name is `name` (lower case).
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
    if (text::ascii_lower(line.substr(0, name.size())) != name) return std::nullopt;
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return value;
}

// A decimal number that fills the whole text and fits 63 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// "bytes 100-999/1000" or "bytes 100-999/*"; a 416 sends "bytes */1000".
void parse_content_range(std::string_view value, ReplyStart& start) {
    constexpr std::string_view unit = "bytes ";
    if (value.substr(0, unit.size()) != unit) return;
    value.remove_prefix(unit.size());
    if (value.starts_with("*/")) {
        start.full_length = parse_number(value.substr(2));
        return;
    }
    const size_t dash = value.find('-');
    const size_t slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return;
    start.range_start = parse_number(value.substr(0, dash));
    start.full_length = parse_number(value.substr(slash + 1));
}

bool within_limit(Transfer& t, std::uint64_t bytes) {
    if (!t.request->max_body_bytes || bytes <= *t.request->max_body_bytes) return true;
    t.too_large = true;
    return false;
}

// The address a Location field leads to from the current one; empty when it
// makes no address.
std::string redirect_target(CURL* c, const std::string& location) {
    const char* current = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current) return "";
    return address::resolve(current, location);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    t.last_activity = Clock::now();
    std::string_view line(data, n);
    if (line.size() > 5 && line.substr(0, 5) == "HTTP/") {
        // "HTTP/1.1 404 Not Found\r\n"; a later status line replaces an interim one.
        t.status = 0;
        t.reason.clear();
        t.location_seen = false;
        t.location.clear();
        t.start = ReplyStart{};
        const size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            size_t i = sp + 1;
            long code = 0;
            while (i < line.size() && line[i] >= '0' && line[i] <= '9') code = code * 10 + (line[i++] - '0');
            t.status = code;
            if (i < line.size() && line[i] == ' ') ++i;
            std::string_view reason = line.substr(i);
            while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.remove_suffix(1);
            // ISO-8859-1 on the wire, yet servers send UTF-8 as well.
            t.reason = text::valid_utf8(reason);
        }
    } else if (line == "\r\n" || line == "\n") {
        // End of a header block: interim 1xx replies are followed by the final
        // one, and so are redirects that libcurl follows.
        const bool interim = t.status >= 100 && t.status < 200;
        const bool followed = t.request->follow_redirects && t.status >= 300 && t.status < 400 && t.location_seen;
        // libcurl answers it with the logon and ignores its body, or else
        // hands the body over, which on_body refuses.
        if (t.status == 407 && t.proxy_logon_offered) return n;
        if (followed && t.request->https_redirects_only) {
            std::string target = redirect_target(t.curl, t.location);
            if (target.empty() || text::ascii_lower(target.substr(0, 8)) != "https://") {
                t.refused_redirect = target.empty() ? t.location : std::move(target);
                return 0;
            }
        }
        if (interim || followed) return n;
        if (t.status < 200 || t.status > 299) {
            t.status_rejected = true;
            t.start.status = t.status;
            return 0;  // stop before the body
        }
        if (t.start.content_length && !within_limit(t, *t.start.content_length)) return 0;
        if (t.request->reply_start) {
            t.start.status = t.status;
            try {
                if (!t.request->reply_start(t.start)) {
                    t.aborted = true;
                    return 0;
                }
            } catch (...) {
                t.callback_error = std::current_exception();
                return 0;
            }
        }
    } else if (const auto value = header_value(line, "content-length")) {
        if (const auto number = parse_number(*value)) t.start.content_length = number;
    } else if (const auto value = header_value(line, "content-range")) {
        parse_content_range(*value, t.start);
    } else if (const auto value = header_value(line, "etag")) {
        t.start.etag = std::string(*value);
    } else if (const auto value = header_value(line, "last-modified")) {
        t.start.last_modified = std::string(*value);
    } else if (const auto value = header_value(line, "content-encoding")) {
        t.start.content_encoding = std::string(*value);
    } else if (const auto value = header_value(line, "content-type")) {
        t.start.content_type = std::string(*value);
    } else if (const auto value = header_value(line, "retry-after")) {
        t.start.retry_after = std::string(*value);
    } else if (const auto value = header_value(line, "date")) {
        t.start.date = std::string(*value);
    } else if (const auto value = header_value(line, "location")) {
        t.location_seen = true;
        t.location = std::string(*value);
    }
    return n;
}


size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t.status == 407) {
        // The proxy's sign-in page, after a logon libcurl could not give.
        t.status_rejected = true;
        return 0;
    }
    t.last_activity = Clock::now();
    t.received += n;
    if (!within_limit(t, t.received)) return 0;
    if (t.request->body_sink) {
        try {
            if (t.request->body_sink(std::string_view(data, n))) return n;
            t.aborted = true;
        } catch (...) {
            t.callback_error = std::current_exception();
        }
        return 0;
    }
    try {
        if (t.body.empty()) {
            curl_off_t length = -1;
            if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
                length <= (curl_off_t{256} << 20))
                t.body.reserve(static_cast<size_t>(length));
        }
        t.body.append(data, n);
    } catch (...) {
        t.callback_error = std::current_exception();
        return 0;
    }
    return n;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (dlnow != t.reported) {
        t.reported = dlnow;
        try {
            t.request->progress(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal));
        } catch (...) {
            t.callback_error = std::current_exception();
            return 1;
        }
    }
    return 0;
}

struct CurlDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// CURL and CURLM are both void to C++.
struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Drives the transfer. Until the request can be sent, libcurl's connect limit
// applies; after that `limit` bounds every stretch in which no byte is sent
// or received (libcurl itself only offers an average-speed limit, which
// reacts seconds late to a stall). Sets `timed_out` when that limit ends it.
CURLcode run(CURL* c, Transfer& t, std::optional<std::chrono::milliseconds> limit, bool& timed_out) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) throw Error(no_library());
    struct Detach {
        CURLM* m;
        CURL* c;
        ~Detach() { curl_multi_remove_handle(m, c); }
    } detach{multi.get(), c};

    bool connected = false;
    curl_off_t sent = 0;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) throw Error(curl_multi_strerror(mc));
        if (!running) break;

        const auto now = Clock::now();
        curl_off_t value = 0;
        if (!connected) {
            if (curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &value) == CURLE_OK && value > 0) {
                connected = true;
                t.last_activity = now;
            }
        } else if (curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &value) == CURLE_OK && value != sent) {
            sent = value;
            t.last_activity = now;
        }

        auto wait = std::chrono::milliseconds(1000);
        if (limit && connected) {
            const auto idle = now - t.last_activity;
            if (idle >= *limit) {
                timed_out = true;
                return CURLE_OPERATION_TIMEDOUT;
            }
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*limit - idle));
        }
        mc = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
        if (mc != CURLM_OK) throw Error(curl_multi_strerror(mc));
        if (t.request->tick) t.request->tick();
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) return msg->data.result;
    return CURLE_RECV_ERROR;
}

void check(CURLcode rc) {
    if (rc != CURLE_OK) throw Error(curl_easy_strerror(rc));
}

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

}  // namespace

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Response perform(const Request& request) {
    if (request.follow_redirects && request.exact_headers)
        throw std::invalid_argument("follow_redirects with exact_headers: the Host field would be stale");
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) throw Error(no_library());
    CURL* c = curl.get();

    Transfer t;
    t.request = &request;
    t.curl = c;
    char errbuf[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, CurlDeleter> headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) throw std::bad_alloc();
        headers.release();
        headers.reset(next);
    };
    if (request.exact_headers) {
        add_header("Host: " + detail::host_field(request.url));
        if (request.post_body) add_header("Content-Length: " + std::to_string(request.post_body->size()));
    }
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        add_header(name + ": " + value);
        if (curl_strequal(name.c_str(), "Content-Type")) has_content_type = true;
    }
    if (request.start_offset > 0)
        for (const auto& [name, value] : request.range_headers) add_header(name + ": " + value);
    if (request.exact_headers) {
        // An empty value removes a field libcurl would add by itself.
        add_header("Accept:");
        add_header("Expect:");
        if (request.post_body && !has_content_type) add_header("Content-Type:");
    }

    check(curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()));
    check(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf));
    check(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
    check(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}));
    check(curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L));
    check(curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L));
    check(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
    // A proxy's "200 Connection established" is not the server's reply.
    check(curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    if (request.follow_redirects) {
        check(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L));
        check(curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects));
        check(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.https_redirects_only ? "https" : "http,https"));
    }
    // The ways to the server in order: proxies, "" for directly. None: libcurl
    // goes by the proxy variables, which it reads only when no proxy is set here.
    const std::vector<std::string> ways = system_proxy::for_request(request.url, request.system_proxy);
    std::optional<std::string> proxy;
    // A proxy that asks who is there gets the user's own logon, where the
    // system has one to give (a proxy address with a name of its own keeps it).
    auto take_way = [&](std::optional<std::string> way) {
        proxy = std::move(way);
        if (proxy) check(curl_easy_setopt(c, CURLOPT_PROXY, proxy->c_str()));
        const ProxyLogon logon = proxy_logon(kWindows, proxy_in_use(request.url, proxy, curl_variable));
        if (logon.auth != 0) {
            check(curl_easy_setopt(c, CURLOPT_PROXYAUTH, logon.auth));
            check(curl_easy_setopt(c, CURLOPT_PROXYUSERPWD, logon.user_password.c_str()));
            t.proxy_logon_offered = true;
        }
    };
    take_way(ways.empty() ? std::nullopt : std::optional<std::string>(ways.front()));
    std::string range;
    if (request.start_offset > 0) {
        // CURLOPT_RANGE rather than RESUME_FROM: libcurl then hands over a 200
        // reply with the whole resource instead of failing it.
        range = std::to_string(request.start_offset) + "-";
        check(curl_easy_setopt(c, CURLOPT_RANGE, range.c_str()));
    }
    check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
    check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
    if (!request.ca_file.empty()) {
        check(curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str()));
        // Only that file: no CA folder either. Schannel has none and refuses the option.
        const CURLcode no_path = curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        if (no_path != CURLE_NOT_BUILT_IN) check(no_path);
    } else {
#ifdef _WIN32
        check(curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, long{CURLSSLOPT_NATIVE_CA}));
#endif
    }
    if (request.post_body) {
        check(curl_easy_setopt(c, CURLOPT_POST, 1L));
        check(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body->size())));
        check(curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.post_body->data()));
    }
    if (headers) check(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()));
    // The header list reaches only the server; libcurl gives a proxy's CONNECT
    // the agent set here, and leaves it out of the request the list already names it in.
    for (const auto& [name, value] : request.headers)
        if (curl_strequal(name.c_str(), "User-Agent")) check(curl_easy_setopt(c, CURLOPT_USERAGENT, value.c_str()));
    if (request.timeout) check(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout->count())));

    check(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header));
    check(curl_easy_setopt(c, CURLOPT_HEADERDATA, &t));
    check(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body));
    check(curl_easy_setopt(c, CURLOPT_WRITEDATA, &t));
    if (request.progress) {
        check(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress));
        check(curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t));
        check(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
    }

    bool timed_out = false;
    CURLcode rc = run(c, t, request.timeout, timed_out);
    // As Windows does, the next proxy of a script's list only when this one
    // could not be reached; after the last, its failure stands.
    for (size_t next = 1; next < ways.size() && !timed_out && t.status == 0 && system_proxy::unreachable(rc); ++next) {
        take_way(ways[next]);
        rc = run(c, t, request.timeout, timed_out);
    }

    if (t.callback_error) std::rethrow_exception(t.callback_error);
    if (t.too_large) throw BodyTooLarge(*request.max_body_bytes);
    if (t.aborted) throw Aborted();
    if (t.refused_redirect) throw RedirectRefused(*t.refused_redirect);
    if (t.status_rejected) detail::throw_status(c, t.status, t.reason, std::move(t.start), request.url, proxy);
    if (timed_out) {
        Failure stalled;
        stalled.kind = Failure::Kind::stalled;
        stalled.timeout = *request.timeout;
        throw Error(std::move(stalled));
    }
    if (rc != CURLE_OK) detail::throw_transfer_failure(c, rc, errbuf, t.status, request.url, proxy);
    if (t.status < 200 || t.status > 299) detail::throw_status(c, t.status, t.reason, {}, request.url, proxy);

    return Response{t.status, std::move(t.reason), std::move(t.body)};
}

}  // namespace platform::https
