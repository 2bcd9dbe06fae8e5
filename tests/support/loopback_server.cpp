/*
 * Answers HTTP requests over plain or TLS sockets, one request per connection, with replies that
 * can be delayed, slowed, cut short or withheld. The listener hands each descriptor to Impl::serve
 * on a thread of its own, where a Connection turns the non-blocking socket into blocking calls
 * that end when the listener stops. Handler, options and TLS context are set before the first
 * thread starts, while the list of requests is shared under a mutex. The free functions parse raw
 * requests and build whole, chunked or ranged replies.
 */
#include "tests/support/loopback_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tests/support/listener.h"
#include "tests/support/sockets.h"

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace test_support {

namespace {

using net::fail;

// The servers listen on 127.0.0.1: a proxy set in the developer's shell must
// not carry the tests' requests elsewhere. Set before any thread starts; the
// tests of the proxy path set their own environment.
[[maybe_unused]] const bool loopback_bypasses_proxies = [] {
    std::string list = "127.0.0.1,localhost";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* value = std::getenv(name); value && *value) {
            list = std::string(value) + "," + list;
            break;
        }
    }
    return net::set_environment("no_proxy", list.c_str());
}();

// Offset of the first body byte, or npos while the blank line has not arrived. "GET / HTTP/1.1" is
// 14 characters long, so with its blank line the result is 18.
size_t header_end(std::string_view raw) {
    const size_t pos = raw.find("\r\n\r\n");
    return pos == std::string_view::npos ? pos : pos + 4;
}

// Content-Length of a raw request header, 0 when absent.
size_t content_length(std::string_view header) {
    size_t pos = 0;
    // Each search finds a line break and steps past it to the start of a line, so the request line
    // itself is not compared.
    while ((pos = header.find("\r\n", pos)) != std::string_view::npos) {
        pos += 2;
        const std::string_view name = "content-length:";
        // What is left is shorter than the field name, so no later line can match either.
        if (header.size() - pos < name.size()) break;
        bool match = true;
        for (size_t i = 0; i < name.size() && match; ++i)
            match = std::tolower(static_cast<unsigned char>(header[pos + i])) == name[i];
        // stoul skips the space after the colon and stops at the carriage return, so the 20
        // characters may run into the next line.
        if (match) return std::stoul(std::string(header.substr(pos + name.size(), 20)));
    }
    return 0;
}

// One accepted connection, plain or TLS, on a non-blocking socket. Every wait
// also watches the server's stop pipe.
class Connection {
public:
    // Takes over the descriptor and closes it in the destructor. A null ctx makes a plain
    // connection, and ssl_ stays null.
    Connection(int fd, SSL_CTX* ctx, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {
        if (ctx) {
            ssl_ = SSL_new(ctx);
            SSL_set_fd(ssl_, fd_);
        }
    }
    ~Connection() {
        // SSL_set_fd leaves the descriptor to the caller, so SSL_free does not close it and the
        // next line must.
        if (ssl_) SSL_free(ssl_);
        net::close(fd_);
    }

    // Waits for the socket; false on stop or time-out.
    bool wait(short events, int timeout_ms = -1) {
        pollfd fds[2] = {net::watch(fd_, events), net::watch(stop_fd_, POLLIN)};
        for (;;) {
            const int rc = net::poll(fds, 2, timeout_ms);
            if (rc < 0 && net::interrupted()) continue;
            // Stop wins over a ready socket: with both readable the result is still false, so a
            // busy client cannot keep a connection going.
            return rc > 0 && !(fds[1].revents & POLLIN);
        }
    }

    // Blocks until the server stops.
    void hold() { wait(0); }

    // Closing with a zero linger time sends RST instead of FIN.
    void reset() {
        // Only the option is set here; the reset goes out when the destructor closes the socket.
        const linger abort{1, 0};
        // Winsock takes the option as char*.
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    }

    bool handshake() {
        if (!ssl_) return true;
        for (;;) {
            const int rc = SSL_accept(ssl_);
            if (rc == 1) return true;
            // An unfinished handshake on a non-blocking socket asks for readability or
            // writability; wait for that and call SSL_accept again.
            if (!wait_for_ssl(SSL_get_error(ssl_, rc))) return false;
        }
    }

    // Some bytes, or 0 on end of stream, error or stop.
    size_t read_some(char* buf, size_t size) {
        for (;;) {
            if (ssl_) {
                const int rc = SSL_read(ssl_, buf, static_cast<int>(size));
                if (rc > 0) return static_cast<size_t>(rc);
                // A TLS read may have to wait for writability too, so OpenSSL's error decides what
                // to wait for. An orderly close by the peer is neither and ends as 0.
                if (!wait_for_ssl(SSL_get_error(ssl_, rc))) return 0;
            } else {
                const long rc = net::recv(fd_, buf, size);
                if (rc > 0) return static_cast<size_t>(rc);
                if (rc == 0) return 0;
                if (!net::would_block() && !net::interrupted()) return 0;
                if (!wait(POLLIN)) return 0;
            }
        }
    }

    bool write_all(std::string_view data) {
        while (!data.empty()) {
            if (ssl_) {
                // After a want-read or want-write OpenSSL expects the same data again. The view
                // only moves on after a successful write, so the retry repeats the call unchanged.
                const int rc = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
                if (rc > 0) {
                    data.remove_prefix(static_cast<size_t>(rc));
                    continue;
                }
                if (!wait_for_ssl(SSL_get_error(ssl_, rc))) return false;
            } else {
                const long rc = net::send(fd_, data.data(), data.size());
                if (rc > 0) {
                    data.remove_prefix(static_cast<size_t>(rc));
                    continue;
                }
                if (rc < 0 && !net::would_block() && !net::interrupted()) return false;
                if (!wait(POLLOUT)) return false;
            }
        }
        return true;
    }

    // Ends the stream and lets the client read everything before the socket
    // closes (closing with unread input would reset the connection).
    void finish(bool clean) {
        // Without the TLS closing alert the client can tell that the stream was truncated, which
        // is what a cut reply needs.
        if (ssl_ && clean) SSL_shutdown(ssl_);
        net::shutdown_write(fd_);
        char buf[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline && !stopping()) {
            // A false result means either time-out or stop, so the loop condition tells them
            // apart. The short wait also lets the five-second limit take effect with a silent
            // client.
            if (!wait(POLLIN, 100)) continue;
            const long rc = net::recv(fd_, buf, sizeof buf);
            if (rc == 0 || (rc < 0 && !net::would_block() && !net::interrupted())) break;
        }
    }

    bool stopping() {
        pollfd fd = net::watch(stop_fd_, POLLIN);
        // A zero time-out makes this a check that does not block.
        return net::poll(&fd, 1, 0) > 0;
    }

private:
    bool wait_for_ssl(int error) {
        if (error == SSL_ERROR_WANT_READ) return wait(POLLIN);
        if (error == SSL_ERROR_WANT_WRITE) return wait(POLLOUT);
        return false;
    }

    int fd_;
    int stop_fd_;
    SSL* ssl_ = nullptr;
};

}  // namespace

struct LoopbackServer::Impl {
    // Connections run on separate threads, so the handler and resume_when can be called by several
    // at once; state they share needs its own locking.
    Handler handler;
    ServerOptions options;
    SSL_CTX* ctx = nullptr;
    std::optional<Listener> listener;

    // Guards requests; mutable because the const accessor locks it as well.
    mutable std::mutex mutex;
    std::vector<std::string> requests;

    // At most bytes_per_second, in slices of a fiftieth of a second.
    bool write_paced(Connection& conn, std::string_view data) {
        if (!options.bytes_per_second || *options.bytes_per_second == 0) return conn.write_all(data);
        const double rate = static_cast<double>(*options.bytes_per_second);
        // At 1000 bytes per second a slice is 20 bytes. Rates below 50 would round down to an
        // empty slice and never advance, hence the minimum of 1.
        const size_t slice = std::max<size_t>(1, *options.bytes_per_second / 50);
        const auto start = std::chrono::steady_clock::now();
        size_t sent = 0;
        while (sent < data.size()) {
            // Due times count from the start rather than from the last slice, so delays do not add
            // up: at 1000 bytes per second, byte 500 is due after half a second.
            const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(static_cast<double>(sent) / rate));
            while (std::chrono::steady_clock::now() < due) {
                if (conn.stopping()) return false;
                // Sleeps last at most 20 ms, so a stop is noticed soon even at very low rates.
                std::this_thread::sleep_until(std::min(due, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
            }
            const size_t n = std::min(slice, data.size() - sent);
            if (!conn.write_all(data.substr(sent, n))) return false;
            sent += n;
        }
        return true;
    }

    // Runs one connection from handshake to close on its worker thread. Returning at any point
    // destroys conn, which closes the socket.
    void serve(int fd) {
        Connection conn(fd, ctx, listener->stop_fd());
        if (options.mode == ServerMode::silent_on_accept) return conn.hold();
        if (!conn.handshake()) return;

        std::string raw;
        char buf[16384];
        size_t end = std::string::npos;
        while ((end = header_end(raw)) == std::string::npos) {
            const size_t n = conn.read_some(buf, sizeof buf);
            if (n == 0) return;
            raw.append(buf, n);
        }
        const size_t total = end + content_length(std::string_view(raw).substr(0, end));
        while (raw.size() < total) {
            const size_t n = conn.read_some(buf, sizeof buf);
            // A body that ends early is still recorded and answered, with the bytes that came.
            if (n == 0) break;
            raw.append(buf, n);
        }
        size_t index = 0;
        {
            std::lock_guard lock(mutex);
            // The position in the list doubles as the request's number for cut_first: a value of 2
            // cuts requests 0 and 1.
            index = requests.size();
            // Recorded before the silent and reset modes return, so tests can see those requests
            // too.
            requests.push_back(raw);
        }
        if (options.mode == ServerMode::silent_after_request) return conn.hold();
        if (options.mode == ServerMode::reset_after_request) return conn.reset();

        std::string reply;
        try {
            reply = handler(raw);
        } catch (const std::exception& e) {
            // An exception leaving a thread's function would terminate the whole test program, so
            // it becomes a 500 reply that carries the message.
            reply = http_reply(500, "Internal Server Error", std::string("test handler failed: ") + e.what(), "text/plain");
        }
        if (options.delay.count() > 0) {
            const auto until = std::chrono::steady_clock::now() + options.delay;
            while (std::chrono::steady_clock::now() < until && !conn.stopping())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A limit equal to the reply's size is no cut. A 100-byte reply with cut_after 40 sends 40
        // bytes and leaves 60 for a resume.
        const bool cut = options.cut_after && *options.cut_after < reply.size() &&
                         (!options.cut_first || index < *options.cut_first);
        std::string rest;
        // The remainder is copied before the resize below drops it.
        if (cut && options.resume_when) rest = reply.substr(*options.cut_after);
        if (cut) reply.resize(*options.cut_after);
        if (!write_paced(conn, reply)) return;
        // Holding takes precedence over resuming when both are set.
        if (cut && options.hold_after_cut) return conn.hold();
        if (cut && options.resume_when) {
            while (!options.resume_when()) {
                if (conn.stopping()) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!write_paced(conn, rest)) return;
            return conn.finish(true);
        }
        // Reached by whole replies and by cuts that neither hold nor resume; only the whole ones
        // end cleanly.
        conn.finish(!cut);
    }
};

LoopbackServer::LoopbackServer(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->options = std::move(options);
    if (impl_->options.tls) {
        impl_->ctx = SSL_CTX_new(TLS_server_method());
        if (!impl_->ctx ||
            SSL_CTX_use_certificate_chain_file(impl_->ctx, impl_->options.tls->cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(impl_->ctx, impl_->options.tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            // The destructor does not run for a constructor that throws, so the context is freed
            // here.
            if (impl_->ctx) SSL_CTX_free(impl_->ctx);
            throw std::runtime_error("TLS identity not usable: " + impl_->options.tls->cert_file);
        }
    }

    impl_->listener.emplace(impl_->options.port);
    // Starts last, because workers read the other members without a lock. They use a bare Impl
    // pointer, which stays valid as the destructor joins them first. Connection's waits rely on
    // the sockets being non-blocking.
    impl_->listener->start([impl = impl_.get()](int fd) { impl->serve(fd); }, true);
}

LoopbackServer::LoopbackServer(std::string fixed_reply, ServerOptions options)
    : LoopbackServer([reply = std::move(fixed_reply)](const std::string&) { return reply; }, std::move(options)) {}

LoopbackServer::~LoopbackServer() {
    // Every worker must have ended before the context and Impl go away.
    impl_->listener->stop();
    if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

int LoopbackServer::port() const { return impl_->listener->port(); }

std::string LoopbackServer::host() const {
#ifdef _WIN32
    if (impl_->ctx) return "localhost";
#endif
    return "127.0.0.1";
}

std::string LoopbackServer::url(std::string_view path) const {
    return std::string(impl_->ctx ? "https" : "http") + "://" + host() + ":" + std::to_string(impl_->listener->port()) +
           std::string(path);
}

std::vector<std::string> LoopbackServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

size_t LoopbackServer::connections() const { return impl_->listener->accepted(); }

std::string http_reply(int status, std::string_view reason, std::string_view body, std::string_view content_type) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    out += "Content-Type: " + std::string(content_type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

// Gives 100 for "Range: bytes=100-" and also for "bytes=100-199", whose end is ignored. A suffix
// range such as "bytes=-500" has no first digit and gives nothing.
std::optional<size_t> requested_range_start(std::string_view raw_request) {
    const size_t end = header_end(raw_request);
    std::string header(raw_request.substr(0, end == std::string_view::npos ? raw_request.size() : end));
    for (char& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a line, so "If-Range" is not taken for
    // it. The header was lowered above to match any letter case.
    const std::string field = "\r\nrange: bytes=";
    const size_t pos = header.find(field);
    if (pos == std::string::npos) return std::nullopt;
    size_t i = pos + field.size();
    size_t value = 0;
    bool digits = false;
    while (i < header.size() && std::isdigit(static_cast<unsigned char>(header[i]))) {
        value = value * 10 + static_cast<size_t>(header[i++] - '0');
        digits = true;
    }
    if (!digits || i >= header.size() || header[i] != '-') return std::nullopt;
    return value;
}

std::optional<std::string> request_header(std::string_view raw_request, std::string_view name) {
    const size_t end = header_end(raw_request);
    const std::string_view header = raw_request.substr(0, end == std::string_view::npos ? raw_request.size() : end);
    for (size_t at = header.find("\r\n"); at != std::string_view::npos; at = header.find("\r\n", at + 2)) {
        const std::string_view line = header.substr(at + 2, header.find("\r\n", at + 2) - at - 2);
        // The length check keeps the index in range, and the colon must follow directly: a search
        // for "Range" passes over "If-Range" here.
        if (line.size() <= name.size() || line[name.size()] != ':') continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (!same) continue;
        std::string_view value = line.substr(name.size() + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        // The first field of that name wins when it is repeated.
        return std::string(value);
    }
    return std::nullopt;
}

std::string serve_file(std::string_view raw_request, const ServedFile& file) {
    const std::optional<size_t> requested = file.honour_range ? requested_range_start(raw_request) : std::nullopt;
    // If-Range: the rest only while the validator still names this resource.
    const std::optional<std::string> if_range = request_header(raw_request, "If-Range");
    // Without an If-Range the range stands; otherwise the value must equal one of the validators
    // exactly, unless the file is set to ignore the field.
    const bool unchanged = !if_range || !file.honour_if_range || *if_range == file.etag || *if_range == file.last_modified;
    const bool ranged = requested.has_value() && unchanged;
    const size_t from = ranged ? *requested : 0;
    std::string validators;
    if (!file.etag.empty()) validators += "ETag: " + file.etag + "\r\n";
    if (!file.last_modified.empty()) validators += "Last-Modified: " + file.last_modified + "\r\n";
    const std::string size = std::to_string(file.bytes.size());
    std::string out;
    // Chunked is tested before unsized, so it wins when both are set. A ranged request gets
    // neither and always carries a length.
    if (!ranged && file.chunked) {
        out = "HTTP/1.1 200 OK\r\nContent-Type: " + file.content_type + "\r\n" + validators +
              "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        // 40000 bytes go out as chunks of 16384, 16384 and 7232, with the sizes written in
        // hexadecimal (4000, 4000, 1c40). An empty resource has only the closing zero chunk.
        for (size_t at = 0; at < file.bytes.size(); at += 16384) {
            const std::string_view chunk = std::string_view(file.bytes).substr(at, 16384);
            char size_line[32];
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
            out += size_line;
            out += chunk;
            out += "\r\n";
        }
        out += "0\r\n\r\n";
        return out;
    }
    if (!ranged) {
        out = "HTTP/1.1 200 OK\r\nContent-Type: " + file.content_type + "\r\n" + validators +
              (file.unsized ? "" : "Content-Length: " + size + "\r\n") + "Connection: close\r\n\r\n";
        out += file.bytes;
        return out;
    }
    // The first offset past the end counts as outside, so any range on an empty resource gets 416.
    if (from >= file.bytes.size()) {
        return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + size +
               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    const std::string_view part = std::string_view(file.bytes).substr(from);
    out = "HTTP/1.1 206 Partial Content\r\nContent-Type: " + file.content_type + "\r\n" + validators;
    // The last position is inclusive: 1000 bytes from 400 give "bytes 400-999/1000" and a length
    // of 600.
    out += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(file.bytes.size() - 1) + "/" +
           (file.total_known ? size : "*") + "\r\n";
    out += "Content-Length: " + std::to_string(part.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += part;
    return out;
}

int closed_port() {
    LoopbackServer gone("");
    // The number is copied out before the server's destructor closes the socket, so nothing
    // listens there once the caller has it.
    return gone.port();
}

std::string range_reply(std::string_view raw_request, std::string_view resource, std::string_view content_type,
                        bool honour_range) {
    // The file has no validators here, so a range request whose If-Range names one gets the whole
    // resource.
    return serve_file(raw_request, {.bytes = std::string(resource),
                                    .content_type = std::string(content_type),
                                    .honour_range = honour_range});
}

std::string request_body(std::string_view raw_request) {
    const size_t end = header_end(raw_request);
    // A request without the blank line gives an empty string, the same as one with an empty body.
    return end == std::string_view::npos ? std::string() : std::string(raw_request.substr(end));
}

}  // namespace test_support
