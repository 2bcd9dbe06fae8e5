/*
 * Provides one set of socket calls in two versions, Winsock and POSIX, chosen at compile time.
 * Failure comes back as -1 or false while the cause stays in the system's own error state.
 * interrupted(), would_block() and fail() read that state, so they have to come right after the
 * failed call, before another one overwrites it.
 */
#include "tests/support/sockets.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace test_support::net {

#ifdef _WIN32

namespace {
// Winsock needs starting once per process; the servers live until exit.
const bool winsock_started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
}  // namespace

int poll(pollfd* fds, std::size_t count, int timeout_ms) {
    return ::WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
}

// SOCKET is unsigned, so INVALID_SOCKET is turned into -1 by hand for callers that test for a
// negative value.
int tcp_socket() {
    (void)winsock_started;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

int accept(int listener, bool nonblocking) {
    const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return -1;
    // The mode is set in both cases, so the listener's own mode does not carry over to the new
    // socket.
    u_long mode = nonblocking ? 1 : 0;
    ::ioctlsocket(s, FIONBIO, &mode);
    return static_cast<int>(s);
}

void close(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }

// Winsock takes the length as an int, so `size` has to fit into one; the same holds for send.
long recv(int fd, char* buf, std::size_t size) {
    return ::recv(static_cast<SOCKET>(fd), buf, static_cast<int>(size), 0);
}

long send(int fd, const char* data, std::size_t size) {
    return ::send(static_cast<SOCKET>(fd), data, static_cast<int>(size), 0);
}

void shutdown_write(int fd) { ::shutdown(static_cast<SOCKET>(fd), SD_SEND); }

// Windows polls only sockets: a connected loopback pair stands in for the pipe.
bool make_stop_pair(int pair[2]) {
    const int listener = tcp_socket();
    if (listener < 0) return false;
    // The port stays 0, which lets the system choose one. getsockname then writes the chosen port
    // back into addr, where the connect below finds it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    const SOCKET l = static_cast<SOCKET>(listener);
    bool ok = ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(l, 1) == 0 &&
              ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    pair[1] = ok ? tcp_socket() : -1;
    // The connection completes in the listener's backlog, so one thread can connect first and
    // accept afterwards.
    ok = ok && pair[1] >= 0 &&
         ::connect(static_cast<SOCKET>(pair[1]), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    pair[0] = ok ? accept(listener, false) : -1;
    close(listener);
    // A failure in any step above leaves pair[0] negative, so this one check covers them all, and
    // only pair[1] can still be open.
    if (pair[0] < 0) {
        if (pair[1] >= 0) close(pair[1]);
        return false;
    }
    return true;
}

void signal_stop(int write_end) {
    const char byte = 1;
    send(write_end, &byte, 1);
}

bool interrupted() { return false; }

bool would_block() { return WSAGetLastError() == WSAEWOULDBLOCK; }

// Winsock's codes are Windows error codes and belong to system_category; the POSIX version pairs
// errno with generic_category.
void fail(const char* what) { throw std::system_error(WSAGetLastError(), std::system_category(), what); }

bool set_environment(const char* name, const char* value) { return _putenv_s(name, value) == 0; }

#else

int poll(pollfd* fds, std::size_t count, int timeout_ms) {
    return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
}

// The close-on-exec flag is set in the same call that makes the descriptor, here and in accept4
// and pipe2. A program started from another thread therefore cannot inherit it in between.
int tcp_socket() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int accept(int listener, bool nonblocking) {
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
}

void close(int fd) { ::close(fd); }

long recv(int fd, char* buf, std::size_t size) { return ::recv(fd, buf, size, 0); }

// With MSG_NOSIGNAL a peer that has gone shows up as -1 with EPIPE.
long send(int fd, const char* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

void shutdown_write(int fd) { ::shutdown(fd, SHUT_WR); }

bool make_stop_pair(int pair[2]) { return ::pipe2(pair, O_CLOEXEC) == 0; }

void signal_stop(int write_end) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t rc = ::write(write_end, &byte, 1);
}

bool interrupted() { return errno == EINTR; }

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// An empty value leaves the variable set but empty here, while _putenv_s removes it.
bool set_environment(const char* name, const char* value) { return ::setenv(name, value, 1) == 0; }

#endif

void close_stop_pair(int pair[2]) {
#ifdef _WIN32
    // Unqualified, this is the namespace's own closesocket wrapper; the pipe's ends below go to
    // the system's close.
    close(pair[0]);
    close(pair[1]);
#else
    ::close(pair[0]);
    ::close(pair[1]);
#endif
}

}  // namespace test_support::net
