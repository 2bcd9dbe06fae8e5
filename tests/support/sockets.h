#pragma once

// The few socket calls the loopback servers make, over POSIX sockets or
// Winsock. Sockets travel as int, as OpenSSL takes them on either system.

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <string_view>

namespace test_support::net {

#ifdef _WIN32
using Socket = SOCKET;
#else
using Socket = int;
#endif

// A poll entry for `fd`; -1 makes poll pass over it.
inline pollfd watch(int fd, short events) {
    return {fd < 0 ? static_cast<Socket>(-1) : static_cast<Socket>(fd), events, 0};
}
inline bool watched(const pollfd& entry) { return entry.fd != static_cast<Socket>(-1); }

int poll(pollfd* fds, std::size_t count, int timeout_ms);
// A TCP socket; -1 on failure. `nonblocking` sockets report would_block().
int tcp_socket();
int accept(int listener, bool nonblocking);
void close(int fd);
long recv(int fd, char* buf, std::size_t size);
// Without SIGPIPE when the peer has gone.
long send(int fd, const char* data, std::size_t size);
void shutdown_write(int fd);

// A pair of connected descriptors: one byte written to [1] leaves [0]
// readable for every poll from then on (a pipe, or two sockets on Windows).
bool make_stop_pair(int pair[2]);
void signal_stop(int write_end);
void close_stop_pair(int pair[2]);

// The last call failed because it was interrupted / would have blocked.
bool interrupted();
bool would_block();
// Throws std::system_error with the last socket error.
[[noreturn]] void fail(const char* what);

// setenv, or its Windows form.
bool set_environment(const char* name, const char* value);

}  // namespace test_support::net
