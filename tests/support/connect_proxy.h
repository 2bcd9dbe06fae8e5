#pragma once

// A loopback HTTP proxy that serves only CONNECT tunnels, for tests of a
// client that reaches its server through a proxy.
//
//   test_support::ConnectProxy proxy;
//   // https_proxy=proxy.url() ... the client's request goes through it
//   proxy.tunnels();   // "127.0.0.1:4433" for each CONNECT it served
//
// It listens on 127.0.0.1 at an ephemeral port, opens tunnels only to
// 127.0.0.1 (anything else gets 403, an address nobody listens on 502) and
// relays bytes both ways until either side closes. A proxy made with a
// refusal answers requests with that status instead (a 407 with its
// challenges), keeping the connection for the client's next request. The
// destructor stops it, also while tunnels are open.

#include <memory>
#include <string>
#include <vector>

namespace test_support {

struct ProxyOptions {
    // Requests answered with this status rather than served; 0: none.
    int refuse_status = 0;
    // Only requests without a Proxy-Authorization field are refused: a
    // client that signs in (with any credentials) is served.
    bool until_signed_in = false;
    // With until_signed_in: only a Basic sign-in with these ("name:password") counts.
    std::string credentials{};
    // The Proxy-Authenticate fields of a 407, one each.
    std::vector<std::string> challenges{"Basic realm=\"Sendefang-Test\""};
};

class ConnectProxy {
public:
    explicit ConnectProxy(ProxyOptions options = {});
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>"
    std::string url() const;
    // The target of each CONNECT request it served, in order of arrival.
    std::vector<std::string> tunnels() const;
    // The head of each request, refused or served, in order of arrival.
    std::vector<std::string> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
