#pragma once

// A loopback HTTP proxy that serves only CONNECT tunnels, for tests of a
// client that reaches its server through a proxy.
//
//   test_support::ConnectProxy proxy;
//   // https_proxy=proxy.url() ... the client's request goes through it
//   proxy.tunnels();   // "127.0.0.1:4433" for each CONNECT it served
//
// It listens on 127.0.0.1 at an ephemeral port, opens tunnels only to
// 127.0.0.1 (anything else gets 403) and relays bytes both ways until either
// side closes. The destructor stops it, also while tunnels are open.

#include <memory>
#include <string>
#include <vector>

namespace test_support {

class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>"
    std::string url() const;
    // The target of each CONNECT request, in order of arrival.
    std::vector<std::string> tunnels() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
