#include "platform/https_client.h"

#include "messages/transfer_text.h"
#include "platform/curl_errors.h"

#include "tests/support/connect_proxy.h"
#include "tests/support/loopback_server.h"
#include "tests/support/proxy_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

namespace https = platform::https;
using test_support::http_reply;
using test_support::LoopbackServer;

// The client also fetches large files with a plain GET (FFmpeg archive).
TEST(HttpsClientGet, ReadsTheWholeBodyAndReportsProgress) {
    std::string payload(3 << 20, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7919 >> 3);
    LoopbackServer server(http_reply(200, "OK", payload, "application/zip"));

    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    https::Request request;
    request.url = server.url("/Kistwerk/FFMPEG.zip");
    request.progress = [&](std::uint64_t received, std::uint64_t total) { progress.emplace_back(received, total); };
    const https::Response response = https::perform(request);

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.reason, "OK");
    EXPECT_TRUE(response.body == payload);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{payload.size()}, std::uint64_t{payload.size()}));
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1].first, progress[i].first);

    // No header fields of the program's own.
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string raw = server.requests()[0];
    EXPECT_THAT(raw, testing::StartsWith("GET /Kistwerk/FFMPEG.zip HTTP/1.1\r\n"));
    EXPECT_THAT(raw, testing::Not(testing::HasSubstr("User-Agent")));
}

TEST(HttpsClientGet, ErrorStatusCarriesCodeAndReason) {
    LoopbackServer server(http_reply(404, "Not Found", "missing", "text/plain"));
    https::Request request;
    request.url = server.url("/x.zip");
    try {
        https::perform(request);
        FAIL() << "no failure";
    } catch (const https::HttpStatusError& e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_EQ(e.reason(), "Not Found");
        EXPECT_STREQ(e.what(), "HTTP Error 404: Not Found");
    }
}

// A reason phrase in UTF-8 stays so; one in ISO-8859-1 is read as such.
TEST(HttpsClientGet, ReasonPhraseBecomesUtf8) {
    const struct {
        const char* sent;
        const char* reason;
    } cases[] = {
        {"Nicht verf\xFCgbar", "Nicht verfügbar"},
        {"Nicht verfügbar", "Nicht verfügbar"},
    };
    for (const auto& c : cases) {
        LoopbackServer server(http_reply(503, c.sent, "", "text/plain"));
        https::Request request;
        request.url = server.url("/x.zip");
        try {
            https::perform(request);
            ADD_FAILURE() << "no failure for " << c.sent;
        } catch (const https::HttpStatusError& e) {
            EXPECT_EQ(e.reason(), c.reason);
        }
    }
}

// The socket layer's numbers differ between the systems (errno, Winsock).
TEST(TransportFailureText, TellsSocketFaultsApartOnBothSystems) {
    using https::SocketFault;
    const struct {
        long code;
        bool windows;
        SocketFault fault;
    } cases[] = {
        {ECONNREFUSED, false, SocketFault::refused},    {10061, true, SocketFault::refused},
        {ECONNRESET, false, SocketFault::reset},        {10054, true, SocketFault::reset},
        {ENETUNREACH, false, SocketFault::unreachable}, {10051, true, SocketFault::unreachable},
        {EHOSTUNREACH, false, SocketFault::unreachable}, {10065, true, SocketFault::unreachable},
        {0, false, SocketFault::other},                 {0, true, SocketFault::other},
        // A POSIX number means nothing to Winsock, and the other way round.
        {ECONNREFUSED, true, SocketFault::other},       {10061, false, SocketFault::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(https::socket_fault(c.code, c.windows), c.fault) << c.code << (c.windows ? " (Windows)" : "");
}

// --- Which proxy a request goes through, read as libcurl reads it -----------

TEST(ProxyVariables, NoProxyMatchesAsLibcurlDoes) {
    const struct {
        const char* host;
        const char* list;
        bool match;
    } cases[] = {
        {"example.com", "example.com", true},
        {"www.example.com", "example.com", true},   // and the names beneath it
        {"www.example.com", ".example.com", true},
        {"nonexample.com", "example.com", false},   // not a mere tail
        {"example.com", ".example.com", true},
        {"EXAMPLE.com", "example.COM", true},
        {"example.com.", "example.com", true},      // a trailing dot does not count
        {"example.com", "example.com.", true},
        {"b.org", "a.org, b.org", true},
        {"b.org", "a.org b.org", true},             // blanks separate too
        {"c.org", "a.org,,b.org", false},
        {"c.org", "*", true},
        {"c.org", "*,a.org", false},                // "*" only alone
        {"c.org", "", false},
        {"10.1.2.3", "10.0.0.0/8", true},           // an address by its number
        {"11.1.2.3", "10.0.0.0/8", false},
        {"192.168.1.5", "192.168.1.0/24", true},
        {"192.168.2.5", "192.168.1.0/24", false},
        {"127.0.0.1", "localhost,127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1", "localhost", false},          // names are not resolved
        {"10.1.2.3", "10.0.0.0/0", false},          // "/0" asks for the whole address
        {"10.1.2.3", "10.1", false},
        {"[::1]", "::1", true},                     // IPv6 matches as written
        {"[::1]", "0:0:0:0:0:0:0:1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(https::no_proxy_matches(c.host, c.list), c.match) << c.host << " in \"" << c.list << "\"";
}

TEST(ProxyVariables, TheProxyInUseFollowsLibcurlsOrder) {
    using Vars = std::map<std::string, std::string>;
    const struct {
        const char* label;
        const char* url;
        std::optional<std::string> set;  // CURLOPT_PROXY
        Vars vars;
        std::optional<std::string> proxy;
    } cases[] = {
        {"nothing set", "https://api.example/graphql", std::nullopt, {}, std::nullopt},
        {"https_proxy", "https://api.example/", std::nullopt, {{"https_proxy", "a:1"}}, "a:1"},
        {"HTTPS_PROXY", "https://api.example/", std::nullopt, {{"HTTPS_PROXY", "b:2"}}, "b:2"},
        {"an empty one is not set", "https://api.example/", std::nullopt, {{"https_proxy", ""}, {"HTTPS_PROXY", "b:2"}},
         "b:2"},
        {"http_proxy for http", "http://api.example/", std::nullopt, {{"http_proxy", "a:1"}}, "a:1"},
        {"HTTP_PROXY is not read", "http://api.example/", std::nullopt, {{"HTTP_PROXY", "b:2"}}, std::nullopt},
        {"http_proxy is not for https", "https://api.example/", std::nullopt, {{"http_proxy", "a:1"}}, std::nullopt},
        {"all_proxy", "https://api.example/", std::nullopt, {{"all_proxy", "c:3"}}, "c:3"},
        {"ALL_PROXY", "http://api.example/", std::nullopt, {{"ALL_PROXY", "d:4"}}, "d:4"},
        {"the scheme's own first", "https://api.example/", std::nullopt, {{"all_proxy", "c:3"}, {"https_proxy", "a:1"}},
         "a:1"},
        {"no_proxy", "https://api.example/", std::nullopt, {{"https_proxy", "a:1"}, {"no_proxy", "example"}},
         std::nullopt},
        {"NO_PROXY", "https://api.example/", std::nullopt, {{"https_proxy", "a:1"}, {"NO_PROXY", "api.example"}},
         std::nullopt},
        {"no_proxy before NO_PROXY", "https://api.example/", std::nullopt,
         {{"https_proxy", "a:1"}, {"no_proxy", "other.example"}, {"NO_PROXY", "api.example"}}, "a:1"},
        {"no_proxy for another host", "https://api.example/", std::nullopt,
         {{"https_proxy", "a:1"}, {"no_proxy", "other.example"}}, "a:1"},
        {"the client's proxy first", "https://api.example/", "http://sys:8080", {{"https_proxy", "a:1"}},
         "http://sys:8080"},
        {"the client's none", "https://api.example/", "", {{"https_proxy", "a:1"}}, std::nullopt},
        {"no_proxy beats the client's proxy too", "https://api.example/", "http://sys:8080", {{"no_proxy", "*"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        const https::Variable variable = [&](std::string_view name) -> std::optional<std::string> {
            const auto it = c.vars.find(std::string(name));
            return it == c.vars.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        EXPECT_EQ(https::proxy_in_use(c.url, c.set, variable), c.proxy) << c.label;
    }
}

TEST(ProxyVariables, AProxyIsNamedByHostAndPort) {
    const struct {
        const char* proxy;
        const char* address;
    } cases[] = {
        {"http://proxy.example:3128", "proxy.example:3128"},
        {"proxy.example:3128", "proxy.example:3128"},
        {"proxy.example", "proxy.example:1080"},  // libcurl's default port
        {"https://proxy.example", "proxy.example:443"},
        {"http://name:secret@proxy.example:8080/", "proxy.example:8080"},  // no password in a message
        {"socks4://127.0.0.1:1080", "127.0.0.1:1080"},
        {"http://[::1]:3128", "[::1]:3128"},
    };
    for (const auto& c : cases) EXPECT_EQ(https::proxy_address(c.proxy), c.address) << c.proxy;
}

TEST(ProxyLogon, OnlyWindowsOffersTheUsersOwnLogon) {
    const struct {
        bool windows;
        std::optional<std::string> proxy;
        bool offered;
    } cases[] = {
        {false, std::nullopt, false},
        {false, "http://proxy:3128", false},
        {true, std::nullopt, true},
        {true, "http://proxy:3128", true},
        {true, "proxy:3128", true},
        // A proxy address with a name of its own signs in with that.
        {true, "http://name:secret@proxy:3128", false},
        {true, "name@proxy:3128", false},
    };
    for (const auto& c : cases) {
        const https::ProxyLogon logon = https::proxy_logon(c.windows, c.proxy);
        if (c.offered) {
            // SSPI: Negotiate or NTLM, with the current user's credentials.
            EXPECT_EQ(logon.auth, static_cast<unsigned long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM)) << c.proxy.value_or("-");
            EXPECT_EQ(logon.user_password, ":");
        } else {
            EXPECT_EQ(logon.auth, 0u) << c.proxy.value_or("-");
        }
    }
}

TEST(ProxyLogon, TheWindowsLibcurlCanGiveIt) {
#ifdef _WIN32
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    EXPECT_TRUE(info->features & CURL_VERSION_SSPI);
    EXPECT_TRUE(info->features & CURL_VERSION_NTLM);
    EXPECT_TRUE(info->features & CURL_VERSION_SPNEGO);
#else
    GTEST_SKIP() << "the Windows libcurl's SSPI";
#endif
}

// --- A proxy that refuses, asks for a sign-in, or is not there --------------

using test_support::closed_port;

bool logon_possible() {
#ifdef _WIN32
    // Wine's NTLM asks Samba's ntlm_auth, which this machine may lack.
    if (test_support::under_wine()) return std::filesystem::exists("Z:/usr/bin/ntlm_auth");
    return true;
#else
    return false;
#endif
}

class HttpsProxyFailure : public test_support::ProxyFixture {
protected:
    static std::string quoted(const std::string& address) { return "\u201E" + address + "\u201C"; }
};

// Each failure names the proxy by its address, says what it did, and has the
// class that tells the download whether asking again can mend it.
TEST_F(HttpsProxyFailure, EachFailureHasItsClassAndNamesTheProxy) {
    enum class Kind { refused, proxy_unreachable, server_unreachable };
    struct Case {
        const char* label;
        test_support::ProxyOptions proxy;  // refuse_status -1: no proxy listens on its port
        bool plain_http = false;           // a plain http request through the proxy, no tunnel
        bool server_down = false;          // nobody listens on the server's port
        bool system_setting = false;       // the proxy comes from the system's setting, not a variable
        Kind kind;
        std::string text;                  // {proxy}, {server}: their addresses
        size_t most_requests;              // at the proxy: never asked five times
    };
#ifdef _WIN32
    const size_t sign_in_requests = 3;  // the logon's round trips
#else
    const size_t sign_in_requests = 1;
#endif
    const Case cases[] = {
        {"407 to the tunnel", {.refuse_status = 407}, false, false, false, Kind::refused,
         "Der Proxy {proxy} verlangt eine Anmeldung, die Sendefang nicht geben konnte (HTTP 407)", sign_in_requests},
        {"407 asking for NTLM or Negotiate", {.refuse_status = 407, .challenges = {"Negotiate", "NTLM"}}, false, false,
         false, Kind::refused,
         "Der Proxy {proxy} verlangt eine Anmeldung, die Sendefang nicht geben konnte (HTTP 407)", sign_in_requests},
        {"407 to a plain http request", {.refuse_status = 407}, true, false, false, Kind::refused,
         "Der Proxy {proxy} verlangt eine Anmeldung, die Sendefang nicht geben konnte (HTTP 407)", sign_in_requests},
        {"403 to the tunnel", {.refuse_status = 403}, false, false, false, Kind::refused,
         "Der Proxy {proxy} hat die Verbindung zum Server abgelehnt (HTTP 403)", 1},
        {"403 from the system's proxy", {.refuse_status = 403}, false, false, true, Kind::refused,
         "Der Proxy {proxy} hat die Verbindung zum Server abgelehnt (HTTP 403)", 1},
        {"proxy port closed", {.refuse_status = -1}, false, false, false, Kind::proxy_unreachable,
         "Der Proxy {proxy} ist nicht erreichbar (Failed to connect to ", 0},
        {"system's proxy port closed", {.refuse_status = -1}, false, false, true, Kind::proxy_unreachable,
         "Der Proxy {proxy} ist nicht erreichbar (Failed to connect to ", 0},
        // The proxy stands, the server behind it does not: it may come back.
        {"server behind the proxy down", {}, false, true, false, Kind::server_unreachable,
         "Der Server {server} ist nicht erreichbar (der Proxy {proxy} meldet HTTP 502)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<LoopbackServer> server(std::in_place, http_reply(200, "OK", "reached", "text/plain"),
                                             test_support::ServerOptions{.tls = c.plain_http ? std::nullopt
                                                                                             : std::optional(pki_->server())});
        const std::string url = server->url("/x");
        const std::string server_address = server->host() + ":" + std::to_string(server->port());
        if (c.server_down) server.reset();
        std::unique_ptr<test_support::ConnectProxy> proxy;
        int proxy_port = 0;
        if (c.proxy.refuse_status == -1) {
            proxy_port = closed_port();
        } else {
            proxy = std::make_unique<test_support::ConnectProxy>(c.proxy);
            proxy_port = proxy->port();
        }
        const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy_port);

        https::Request request;
        request.url = url;
        request.ca_file = pki_->ca_file();
        env_.unset("https_proxy");
        env_.unset("http_proxy");
        // The test server is on loopback, which Windows' rules would reach directly.
        if (c.system_setting) {
            request.system_proxy.emplace();
            request.system_proxy->proxy = proxy_address;
            request.system_proxy->bypass = "<-loopback>";
        } else {
            env_.set(c.plain_http ? "http_proxy" : "https_proxy", "http://" + proxy_address);
        }

        std::string text = c.text;
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{proxy}", quoted(proxy_address)},
                                         {"{server}", quoted(server_address)}})
            if (const size_t at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
        try {
            https::perform(request);
            ADD_FAILURE() << "no failure";
        } catch (const https::ProxyRefused& e) {
            EXPECT_EQ(c.kind, Kind::refused) << e.what();
            EXPECT_EQ(messages::transfer_text(e), text);
            EXPECT_EQ(e.why(), c.proxy.refuse_status == 407 ? https::ProxyRefused::Why::sign_in
                                                            : https::ProxyRefused::Why::refused);
            // Lasting: the download fails at once and keeps its part.
            EXPECT_NE(dynamic_cast<const https::LastingError*>(&e), nullptr);
        } catch (const https::Unreachable& e) {
            EXPECT_NE(c.kind, Kind::refused) << e.what();
            EXPECT_EQ(e.proxy(), c.kind == Kind::proxy_unreachable) << e.what();
            EXPECT_THAT(messages::transfer_text(e), testing::StartsWith(text));
            EXPECT_THAT(messages::transfer_text(e), testing::EndsWith(")"));
            // Passing: a later attempt may get through.
            EXPECT_EQ(dynamic_cast<const https::LastingError*>(&e), nullptr);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "another failure: " << e.what();
        }
        if (proxy) {
            EXPECT_LE(proxy->requests().size(), std::max<size_t>(c.most_requests, 1));
        }
        if (server) {
            EXPECT_TRUE(server->requests().empty()) << "nothing reached the server";
        }
    }
}

// A proxy that asks until the client signs in: where the user's own logon
// can be given (Windows), it gets the tunnel; elsewhere the request fails at
// once, asked only once. Under a Wine without ntlm_auth libcurl asks again
// without a sign-in, and fails.
TEST_F(HttpsProxyFailure, ASignInIsAnsweredWithTheUsersLogonWhereThereIsOne) {
    for (const std::vector<std::string>& challenges :
         {std::vector<std::string>{"NTLM"}, std::vector<std::string>{"Negotiate", "NTLM"}}) {
        SCOPED_TRACE(challenges.front());
        LoopbackServer server(http_reply(200, "OK", "reached", "text/plain"), {.tls = pki_->server()});
        test_support::ConnectProxy proxy({.refuse_status = 407, .until_signed_in = true, .challenges = challenges});
        env_.set("https_proxy", proxy.url());
        https::Request request;
        request.url = server.url("/x");
        request.ca_file = pki_->ca_file();
        if (logon_possible()) {
            EXPECT_EQ(https::perform(request).body, "reached");
            ASSERT_GE(proxy.requests().size(), 2u);
            EXPECT_THAT(proxy.requests()[1], testing::ContainsRegex("\r\nProxy-Authorization: (NTLM|Negotiate) "));
        } else {
            try {
                https::perform(request);
                ADD_FAILURE() << "no failure";
            } catch (const https::ProxyRefused& e) {
                EXPECT_EQ(messages::transfer_text(e), "Der Proxy " + quoted("127.0.0.1:" + std::to_string(proxy.port())) +
                                        " verlangt eine Anmeldung, die Sendefang nicht geben konnte (HTTP 407)");
            }
            EXPECT_TRUE(server.requests().empty());
            for (const std::string& head : proxy.requests())
                EXPECT_THAT(head, testing::Not(testing::HasSubstr("Proxy-Authorization")));
#ifdef _WIN32
            EXPECT_LE(proxy.requests().size(), 3u);
#else
            // No logon offered: no second request.
            EXPECT_EQ(proxy.requests().size(), 1u);
#endif
        }
    }
}

// A name and password in the proxy's address that the proxy refuses: the
// text says so, naming the proxy but neither of them; the right ones get through.
TEST_F(HttpsProxyFailure, RefusedCredentialsFromTheSettingAreToldApartAndNeverShown) {
    const struct {
        const char* label;
        bool plain_http;
        std::string credentials;  // in the proxy's address
    } cases[] = {
        {"tunnel, wrong password", false, "anna:falsch"},
        {"tunnel, wrong name", false, "otto:geheim"},
        {"plain http, wrong password", true, "anna:falsch"},
        {"tunnel, right ones", false, "anna:geheim"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LoopbackServer server(http_reply(200, "OK", "reached", "text/plain"),
                              {.tls = c.plain_http ? std::nullopt : std::optional(pki_->server())});
        test_support::ConnectProxy proxy({.refuse_status = 407, .until_signed_in = true, .credentials = "anna:geheim"});
        const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
        env_.set(c.plain_http ? "http_proxy" : "https_proxy", "http://" + c.credentials + "@" + address);
        https::Request request;
        request.url = server.url("/x");
        request.ca_file = pki_->ca_file();
        if (c.credentials == "anna:geheim") {
            EXPECT_EQ(https::perform(request).body, "reached");
            continue;
        }
        try {
            https::perform(request);
            ADD_FAILURE() << "no failure";
        } catch (const https::ProxyRefused& e) {
            EXPECT_EQ(e.why(), https::ProxyRefused::Why::credentials);
            EXPECT_EQ(messages::transfer_text(e), "Der Proxy " + quoted(address) +
                                    " hat den Namen oder das Passwort aus der Einstellung abgelehnt (HTTP 407)");
        }
        ASSERT_FALSE(proxy.requests().empty());
        EXPECT_THAT(proxy.requests()[0], testing::HasSubstr("\r\nProxy-Authorization: Basic "));
        EXPECT_TRUE(server.requests().empty());
    }
}

// Without a proxy, a server that cannot be reached says so by its name.
TEST_F(HttpsProxyFailure, AServerThatCannotBeReachedIsNamed) {
    const int port = closed_port();
    const std::string host = "127.0.0.1";
    https::Request request;
    request.url = "https://" + host + ":" + std::to_string(port) + "/x";
    request.ca_file = pki_->ca_file();
    try {
        https::perform(request);
        FAIL() << "no failure";
    } catch (const https::Unreachable& e) {
        EXPECT_FALSE(e.proxy());
        EXPECT_THAT(messages::transfer_text(e), testing::StartsWith("Der Server " + quoted(host + ":" + std::to_string(port)) +
                                                  " ist nicht erreichbar (Failed to connect to "));
    }
    // A proxy name that does not resolve is the proxy's failure.
    env_.set("https_proxy", "http://proxy.invalid:3128");
    try {
        https::perform(request);
        FAIL() << "no failure";
    } catch (const https::Unreachable& e) {
        EXPECT_TRUE(e.proxy());
        EXPECT_THAT(messages::transfer_text(e),
                    testing::StartsWith("Der Proxy " + quoted("proxy.invalid:3128") + " ist nicht erreichbar ("));
    }
}

#ifndef _WIN32
// A listener whose queue is full: Linux drops the next SYN, so a connection
// to it never stands (Windows refuses it instead).
class FullListener {
public:
    FullListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 0) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("listener");
        port_ = ntohs(addr.sin_port);
        for (int& filler : fillers_) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        ::usleep(100000);
    }
    ~FullListener() {
        for (int filler : fillers_) ::close(filler);
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    int fillers_[4] = {-1, -1, -1, -1};
};

// A time-out before the connection stands means out of reach; one after it
// (a TLS handshake that never ends) is the server's slowness.
TEST_F(HttpsProxyFailure, ATimeOutTellsAConnectionThatNeverStoodFromASlowServer) {
    FullListener full;
    LoopbackServer no_handshake("", {.tls = pki_->server(), .mode = test_support::ServerMode::silent_on_accept});
    const std::string full_address = "127.0.0.1:" + std::to_string(full.port());
    const struct {
        const char* label;
        std::string url;
        std::string proxy;  // https_proxy
        std::string starts;
        std::optional<bool> unreachable_proxy;  // unset: not Unreachable
    } cases[] = {
        {"server never answers the SYN", "https://" + full_address + "/x", "",
         "Der Server " + quoted(full_address) + " ist nicht erreichbar (", false},
        {"proxy never answers the SYN", no_handshake.url("/x"), "http://" + full_address,
         "Der Proxy " + quoted(full_address) + " ist nicht erreichbar (", true},
        {"handshake never ends", no_handshake.url("/x"), "", "Zeitüberschreitung: ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.proxy.empty()) env_.unset("https_proxy");
        else env_.set("https_proxy", c.proxy);
        https::Request request;
        request.url = c.url;
        request.ca_file = pki_->ca_file();
        request.timeout = std::chrono::milliseconds(300);
        try {
            https::perform(request);
            ADD_FAILURE() << "no failure";
        } catch (const https::Unreachable& e) {
            EXPECT_THAT(messages::transfer_text(e), testing::StartsWith(c.starts));
            ASSERT_TRUE(c.unreachable_proxy.has_value()) << e.what();
            EXPECT_EQ(e.proxy(), *c.unreachable_proxy);
        } catch (const https::Error& e) {
            EXPECT_FALSE(c.unreachable_proxy.has_value()) << e.what();
            EXPECT_THAT(messages::transfer_text(e), testing::StartsWith(c.starts));
        }
    }
}
#endif

}  // namespace
