/*
 * Opens a listening socket on the loopback address and runs the threads behind it: one accepts,
 * and a worker per connection calls the given function. The socket already listens when the
 * constructor returns, so clients can connect before start(). Acceptor and workers end through the
 * shared stop pair, which stop() signals before it joins them and closes the descriptors.
 */
#include "tests/support/listener.h"

#include "tests/support/sockets.h"

#include <csignal>
#include <cstdint>

namespace test_support {

Listener::Listener(int port) {
#ifndef _WIN32
    // Writes (OpenSSL's too) go through write(2); a client that hangs up must not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    if (!net::make_stop_pair(_stop_pair)) net::fail("stop pipe");
    _listen_fd = net::tcp_socket();
    if (_listen_fd < 0) {
        net::close_stop_pair(_stop_pair);
        net::fail("socket");
    }
    // The destructor does not run when the constructor throws, so the descriptors opened so far
    // are closed here.
    auto fail = [this](const char* what) {
        net::close(_listen_fd);
        net::close_stop_pair(_stop_pair);
        net::fail(what);
    };
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
#ifndef _WIN32
    // A fixed port is free again at once, though the last run's connections linger.
    const int reuse = 1;
    if (port != 0) ::setsockopt(_listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
#endif
    socklen_t len = sizeof addr;
    if (::bind(_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    if (::listen(_listen_fd, 64) != 0) fail("listen");
    // For port 0 the system picks the number at bind, so it is read back from the socket.
    if (::getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
    _port = ntohs(addr.sin_port);
}

Listener::~Listener() { stop(); }

void Listener::start(std::function<void(int fd)> serve, bool nonblocking) {
    _serve = std::move(serve);
    _acceptor = std::thread([this, nonblocking] { accept_loop(nonblocking); });
}

void Listener::accept_loop(bool nonblocking) {
    pollfd fds[2] = {net::watch(_listen_fd, POLLIN), net::watch(_stop_pair[0], POLLIN)};
    for (;;) {
        if (net::poll(fds, 2, -1) < 0) {
            if (net::interrupted()) continue;
            return;
        }
        // Stop is looked at before accepting, so a client that arrives together with it gets no
        // worker.
        if (fds[1].revents & POLLIN) return;
        const int fd = net::accept(_listen_fd, nonblocking);
        if (fd < 0) continue;
        ++_accepted;
        std::lock_guard lock(_mutex);
        _workers.emplace_back([this, fd] { _serve(fd); });
    }
}

void Listener::stop() {
    if (_stopped) return;
    _stopped = true;
    // The pair stays readable, so every wait of every connection ends.
    net::signal_stop(_stop_pair[1]);
    // Once the acceptor has ended no worker can be added, so the list swapped out below is
    // complete.
    if (_acceptor.joinable()) _acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(_mutex);
        workers.swap(_workers);
    }
    for (auto& w : workers) w.join();
    net::close(_listen_fd);
    net::close_stop_pair(_stop_pair);
}

}  // namespace test_support
