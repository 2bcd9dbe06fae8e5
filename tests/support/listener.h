#pragma once

// What the loopback servers share: a socket listening on 127.0.0.1, a thread
// that accepts and gives each connection a thread of its own, and the stop
// that ends every wait of them all.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace test_support {

class Listener {
public:
    // Listens at `port` (0: an ephemeral one). Throws std::system_error.
    explicit Listener(int port = 0);
    // Stops, when stop() has not.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Accepts until stop(), calling `serve` with each connection on a thread
    // of its own; `nonblocking` connections report net::would_block().
    void start(std::function<void(int fd)> serve, bool nonblocking);
    // Makes stop_fd() readable, so that every wait that watches it ends, and
    // joins every thread. Once.
    void stop();

    int port() const { return _port; }
    // Readable from stop() on.
    int stop_fd() const { return _stop_pair[0]; }
    std::size_t accepted() const { return _accepted; }

private:
    void accept_loop(bool nonblocking);

    int _listen_fd = -1;
    int _stop_pair[2] = {-1, -1};
    int _port = 0;
    bool _stopped = false;
    std::function<void(int fd)> _serve;
    std::atomic<std::size_t> _accepted{0};
    std::mutex _mutex;
    std::vector<std::thread> _workers;
    std::thread _acceptor;
};

}  // namespace test_support
