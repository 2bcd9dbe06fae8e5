/*
 * Serves a map of files over plain HTTP on loopback, one request per connection, optionally slowed
 * to a shared rate. The constructor binds the listener and starts a thread running accept_loop,
 * which hands accepted sockets to a thread of their own running serve. Replies go out through
 * send_all, where the connections meet in the shared Line and the byte counter. The destructor has
 * to stop the acceptor first and the connection threads second, since only the acceptor adds to
 * their list.
 */
#include "bench/line_server.h"

#include "tests/support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// One line for every connection: each slice books the next free stretch of
// the line's time, so together they never exceed the rate. A sender that
// wakes late may catch up on the last 50 ms (the bucket's depth), so the
// benchmark's own scheduling does not slow a single transfer; an idle line
// banks no more than that.
class Line {
public:
    explicit Line(double bytes_per_second) : _rate(bytes_per_second) {}

    // Returns once `bytes` may go out.
    void take(std::size_t bytes) {
        // At 4,000,000 bytes/s a 16,384-byte slice books about 4.1 ms. After an idle spell the
        // first start lies 50 ms in the past, so 13 slices taken in quick succession pass without
        // sleeping and the 14th waits.
        Clock::time_point start;
        {
            std::lock_guard lock(_mutex);
            start = std::max(Clock::now() - kDepth, _free_from);
            _free_from = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(bytes) / _rate));
        }
        // Sleeps outside the lock, so other connections can book their stretches meanwhile.
        std::this_thread::sleep_until(start);
    }

private:
    static constexpr std::chrono::milliseconds kDepth{50};
    const double _rate;
    std::mutex _mutex;
    Clock::time_point _free_from{};
};

// Offset just past the blank line, or npos while it has not arrived: 18 for "GET / HTTP/1.1"
// followed by it.
size_t header_end(const std::string& raw) {
    const size_t at = raw.find("\r\n\r\n");
    return at == std::string::npos ? at : at + 4;
}

}  // namespace

struct LineServer::Impl {
    explicit Impl(const std::map<std::string, std::string>& f) : files(f) {}

    // Read by the connection threads without a lock, so the map must not change while the server
    // runs.
    const std::map<std::string, std::string>& files;
    std::optional<Line> line;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> sent{0};
    std::thread acceptor;
    // Guards connections and open_fds.
    std::mutex mutex;
    // Finished threads stay here too, until the destructor joins them.
    std::vector<std::thread> connections;
    std::vector<int> open_fds;

    // Returns false once the peer is gone or the server is stopping; empty data succeeds at once,
    // as with the body of a 404.
    bool send_all(int fd, std::string_view data) {
        // A slice of a fiftieth of a second at 4 MB/s; unthrottled, large writes.
        const size_t slice = line ? 16 * 1024 : 1024 * 1024;
        while (!data.empty()) {
            const size_t n = std::min(slice, data.size());
            if (line) line->take(n);
            size_t done = 0;
            // send may take only part of a slice; the rest follows without being booked again.
            while (done < n) {
                // MSG_NOSIGNAL turns a client's early hang-up into an error return instead of a
                // SIGPIPE that would end the process.
                const ssize_t w = ::send(fd, data.data() + done, n - done, MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0 || stopping) return false;
                done += static_cast<size_t>(w);
                sent += static_cast<std::uint64_t>(w);
            }
            data.remove_prefix(n);
        }
        return true;
    }

    void serve(int fd) {
        std::string raw;
        char buf[16384];
        while (header_end(raw) == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            raw.append(buf, static_cast<size_t>(n));
        }
        // "GET /path HTTP/1.1"
        const size_t first = raw.find(' ');
        // For "GET /a.mp3 HTTP/1.1" the spaces are at 3 and 10, giving "/a.mp3". A missing space
        // gives an empty path.
        const size_t second = first == std::string::npos ? first : raw.find(' ', first + 1);
        const std::string path = second == std::string::npos ? "" : raw.substr(first + 1, second - first - 1);
        const auto it = files.find(path);
        // The body goes out from the stored bytes: copying 30 MB per request
        // would hold every reply back by a share of a second.
        std::string head;
        std::string_view body;
        if (it == files.end()) {
            head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        } else {
            const std::string& bytes = it->second;
            const std::string size = std::to_string(bytes.size());
            const std::optional<size_t> from = test_support::requested_range_start(raw);
            if (!from) {
                head = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " + size +
                       "\r\nConnection: close\r\n\r\n";
                body = bytes;
            } else if (*from >= bytes.size()) {
                head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + size +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            } else {
                // The offset is below the size here, so the file is not empty and size - 1 cannot
                // wrap. Offset 10 of 100 bytes gives "bytes 10-99/100" and length 90.
                body = std::string_view(bytes).substr(*from);
                head = "HTTP/1.1 206 Partial Content\r\nContent-Type: audio/mpeg\r\nContent-Range: bytes " +
                       std::to_string(*from) + "-" + std::to_string(bytes.size() - 1) + "/" + size +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
            }
        }
        // Closes only the sending half: a full close with input still unread could reset the
        // connection and lose the reply's tail.
        if (send_all(fd, head) && send_all(fd, body)) ::shutdown(fd, SHUT_WR);
        // Until the client has read all and closed.
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
    }

    void accept_loop() {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // shut down
            }
            std::lock_guard lock(mutex);
            if (stopping) {
                ::close(fd);
                return;
            }
            open_fds.push_back(fd);
            connections.emplace_back([this, fd] {
                serve(fd);
                // Erasing and closing under one lock keeps the destructor from shutting down a
                // descriptor number already reused elsewhere.
                std::lock_guard lock(mutex);
                std::erase(open_fds, fd);
                ::close(fd);
            });
        }
    }
};

LineServer::LineServer(const std::map<std::string, std::string>& files, std::optional<std::size_t> bytes_per_second)
    : impl_(std::make_unique<Impl>(files)) {
    // No rate, or a rate of 0, leaves the line unset and the transfers unthrottled.
    if (bytes_per_second && *bytes_per_second > 0) impl_->line.emplace(static_cast<double>(*bytes_per_second));
    impl_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (impl_->listener < 0) throw std::system_error(errno, std::generic_category(), "socket");
    const int one = 1;
    ::setsockopt(impl_->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one, which getsockname reads back below.
    address.sin_port = 0;
    if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl_->listener, 64) != 0)
        throw std::system_error(errno, std::generic_category(), "bind/listen");
    socklen_t length = sizeof address;
    ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length);
    impl_->port = ntohs(address.sin_port);
    // Started last, because the thread reads the listener and the line without a lock.
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

LineServer::~LineServer() {
    impl_->stopping = true;
    ::shutdown(impl_->listener, SHUT_RDWR);
    impl_->acceptor.join();
    ::close(impl_->listener);
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(impl_->mutex);
        // Wakes threads blocked in recv or send; one asleep in take first sleeps until its booked
        // start.
        for (const int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
        connections.swap(impl_->connections);
    }
    // Joined without the mutex, which each thread needs to remove its descriptor before it ends;
    // holding it here would deadlock.
    for (std::thread& t : connections) t.join();
}

std::string LineServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

// Includes the reply heads, and counts bytes once the kernel has taken them, which may be before
// the client reads them.
std::uint64_t LineServer::bytes_sent() const { return impl_->sent; }

}  // namespace bench
