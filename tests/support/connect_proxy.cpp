/*
 * Runs an HTTP proxy on the loopback address for tests that need to see how a client gets through
 * one. The listener hands each accepted connection to serve(), which reads request heads, records
 * them, and either answers with the configured refusal or opens a tunnel to a local port and
 * relays bytes until both directions have ended. Every wait for input also watches the listener's
 * stop descriptor, so stopping the listener ends idle connections. The recorded heads and tunnel
 * targets are shared with the test through a mutex. Options have to be in place before the
 * listener starts, as serve() reads them without the lock.
 */
#include "tests/support/connect_proxy.h"

#include "tests/support/listener.h"
#include "tests/support/sockets.h"

#include <cctype>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

namespace test_support {

namespace {

using net::fail;

// Owns a descriptor, so that each early return in serve() closes its sockets. A negative value
// means there is none to close, as after a failed connect.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) net::close(fd);
    }
};

// Sends all of `data`, however many calls that takes, and returns false once the connection fails.
// Empty data succeeds without a call.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const long n = net::send(fd, data.data(), data.size());
        // A signal is no failure; the same bytes are tried again.
        if (n < 0 && net::interrupted()) continue;
        if (n <= 0) return false;
        // send may take only a part; the loop goes on with the rest.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A socket connected to 127.0.0.1:port, or -1.
int connect_loopback(int port) {
    const int fd = net::tcp_socket();
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // No owner exists yet, so the descriptor has to be closed by hand on this path.
        net::close(fd);
        return -1;
    }
    return fd;
}

const char* reason_of(int status) {
    switch (status) {
        case 403: return "Forbidden";
        case 407: return "Proxy Authentication Required";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Refused";
    }
}

// Content-Length of a request head, 0 without one.
size_t content_length(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a header line, so "X-Content-Length:"
    // does not match. The pattern is 17 characters long, and stoul passes over the blank after it
    // and stops at the line's end.
    const size_t at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17, 20));
}

std::string base64(std::string_view data) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < data.size(); i += 3) {
        // Three bytes form a 24-bit value that is read as four 6-bit digits; missing bytes count
        // as 0 and their digits become '='. "Ma" gives 0x4D6100, digits 19, 22 and 4, so "TWE=".
        unsigned value = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size()) value |= static_cast<unsigned char>(data[i + 1]) << 8;
        if (i + 2 < data.size()) value |= static_cast<unsigned char>(data[i + 2]);
        out += digits[(value >> 18) & 63];
        out += digits[(value >> 12) & 63];
        out += i + 1 < data.size() ? digits[(value >> 6) & 63] : '=';
        out += i + 2 < data.size() ? digits[value & 63] : '=';
    }
    return out;
}

bool signed_in(const std::string& head, const std::string& credentials) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Without set credentials any Proxy-Authorization header will do, in any letter case.
    if (credentials.empty()) return lower.find("\r\nproxy-authorization:") != std::string::npos;
    // Here the name must be spelled exactly so, and the closing line break keeps a longer value
    // that merely starts the same from matching.
    return head.find("\r\nProxy-Authorization: Basic " + base64(credentials) + "\r\n") != std::string::npos;
}

}  // namespace

struct ConnectProxy::Impl {
    ProxyOptions options;
    Listener listener;

    // Guards the two lists below, which serve() appends to while a test may be reading them.
    mutable std::mutex mutex;
    std::vector<std::string> requests;
    std::vector<std::string> tunnels;

    // Waits until one of `fds` is readable; false when the proxy stops.
    bool wait_readable(pollfd* fds, size_t count) {
        std::vector<pollfd> all(fds, fds + count);
        // The stop descriptor goes last, in a copy, so that the caller's array keeps its size and
        // indexes.
        all.push_back(net::watch(listener.stop_fd(), POLLIN));
        for (;;) {
            // No timeout: only input or the stop descriptor ends the wait.
            const int rc = net::poll(all.data(), all.size(), -1);
            if (rc < 0 && net::interrupted()) continue;
            // Stopping wins even if data is ready at the same moment.
            if (rc < 0 || (all.back().revents & POLLIN)) return false;
            for (size_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
            return true;
        }
    }

    // The refusal, with a small page as a proxy sends one.
    std::string refusal() const {
        const std::string page = "<html><body>" + std::to_string(options.refuse_status) + "</body></html>";
        std::string reply = "HTTP/1.1 " + std::to_string(options.refuse_status) + " " +
                            reason_of(options.refuse_status) + "\r\n";
        if (options.refuse_status == 407)
            for (const std::string& challenge : options.challenges) reply += "Proxy-Authenticate: " + challenge + "\r\n";
        // The exact Content-Length lets the client find the end of the page, since the connection
        // stays open for its next request.
        reply += "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
        return reply;
    }

    // Handles one client from its first request to the end of its tunnel. Refused requests keep
    // the loop going on the same connection, so a client can come back with credentials.
    void serve(int client_fd) {
        Fd client(client_fd);
        std::string pending;  // bytes behind the request heads read so far
        char buf[16384];
        std::string head;
        for (;;) {
            while (pending.find("\r\n\r\n") == std::string::npos) {
                pollfd p = net::watch(client.fd, POLLIN);
                if (!wait_readable(&p, 1)) return;
                const long n = net::recv(client.fd, buf, sizeof buf);
                if (n <= 0) return;
                pending.append(buf, static_cast<size_t>(n));
            }
            // The 4 takes in the blank line, so the head keeps the line break that signed_in()
            // looks for after the last header.
            const size_t end = pending.find("\r\n\r\n") + 4;
            head = pending.substr(0, end);
            pending.erase(0, end);
            {
                std::lock_guard lock(mutex);
                // Recorded before the decision, so refused requests appear in the list too.
                requests.push_back(head);
            }
            // A refuse_status of 0 lets everyone through; otherwise only a signed-in client
            // passes, and only if until_signed_in is set.
            if (options.refuse_status == 0 || (options.until_signed_in && signed_in(head, options.credentials))) break;
            // A request body (a POST) is read and dropped; the connection stays for the next one.
            for (size_t body = content_length(head); pending.size() < body;) {
                pollfd p = net::watch(client.fd, POLLIN);
                if (!wait_readable(&p, 1)) return;
                const long n = net::recv(client.fd, buf, sizeof buf);
                if (n <= 0) return;
                pending.append(buf, static_cast<size_t>(n));
            }
            // Only the body goes: with a Content-Length of 5 and 9 bytes pending, 4 remain as the
            // start of the next request.
            pending.erase(0, content_length(head));
            if (!send_all(client.fd, refusal())) return;
        }
        // "CONNECT 127.0.0.1:4433 HTTP/1.1" (localhost on Windows, see LoopbackServer::host)
        const std::string line = head.substr(0, head.find("\r\n"));
        std::string prefix = "CONNECT 127.0.0.1:";
        if (line.rfind("CONNECT localhost:", 0) == 0) prefix = "CONNECT localhost:";
        const size_t target_end = line.find(' ', prefix.size());
        // Only targets on this machine are accepted, so a test cannot reach out to the network
        // through the proxy.
        if (line.compare(0, prefix.size(), prefix) != 0 || target_end == std::string::npos) {
            send_all(client.fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        {
            std::lock_guard lock(mutex);
            tunnels.push_back(line.substr(8, target_end - 8));
        }
        // The port is what lies between the prefix and the blank: 18 to 22 in the example, so
        // 4433. A localhost target also connects to 127.0.0.1.
        Fd server(connect_loopback(std::stoi(line.substr(prefix.size(), target_end - prefix.size()))));
        if (server.fd < 0) {
            send_all(client.fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        if (!send_all(client.fd, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
        // Bytes the client sent behind its request head belong to the tunnel.
        if (!pending.empty() && !send_all(server.fd, pending)) return;

        // Relay both ways; the end of one direction is passed on, and the
        // other goes on until it ends too (closing early would reset it).
        const int ends[2] = {client.fd, server.fd};
        pollfd fds[2] = {net::watch(client.fd, POLLIN), net::watch(server.fd, POLLIN)};
        while (net::watched(fds[0]) || net::watched(fds[1])) {
            if (!wait_readable(fds, 2)) return;
            for (int i = 0; i < 2; ++i) {
                // Hang-ups and errors go to recv as well, which then reports the end or the
                // failure; otherwise poll would return at once again and again.
                if (!net::watched(fds[i]) || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const long n = net::recv(ends[i], buf, sizeof buf);
                if (n < 0 && net::interrupted()) continue;
                if (n < 0) return;
                if (n == 0) {
                    // Closes only the sending side, so the peer sees the end but can still finish
                    // its own answer.
                    net::shutdown_write(ends[1 - i]);
                    fds[i] = net::watch(-1, POLLIN);  // poll passes over it
                    continue;
                }
                if (!send_all(ends[1 - i], std::string_view(buf, static_cast<size_t>(n)))) return;
            }
        }
    }
};

ConnectProxy::ConnectProxy(ProxyOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    // Starts last, because a connection may arrive at once and needs the options. The callback
    // holds a plain pointer into impl_.
    impl_->listener.start([impl = impl_.get()](int fd) { impl->serve(fd); }, false);
}

// Stops the listener while impl_ still exists, as the callback uses it.
ConnectProxy::~ConnectProxy() { impl_->listener.stop(); }

int ConnectProxy::port() const { return impl_->listener.port(); }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->listener.port()); }

std::vector<std::string> ConnectProxy::requests() const {
    // The lock is held while the list is copied, so the caller gets a snapshot that later
    // connections do not change.
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::vector<std::string> ConnectProxy::tunnels() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tunnels;
}

}  // namespace test_support
