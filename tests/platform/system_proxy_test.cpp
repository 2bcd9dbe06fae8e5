// The system's proxy setting as libcurl gets it: the rules as tables, then
// requests through a loopback CONNECT proxy named by a given setting.
#include "platform/system_proxy.h"

#include "platform/https_client.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scoped_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace proxy = platform::system_proxy;
namespace https = platform::https;

TEST(SystemProxy, EntryForScheme) {
    struct Case {
        const char* proxy;
        const char* scheme;
        std::optional<std::string> entry;
    };
    const Case cases[] = {
        {"proxy.corp:3128", "https", "proxy.corp:3128"},
        {"proxy.corp:3128", "http", "proxy.corp:3128"},
        {"http://proxy.corp:3128", "https", "http://proxy.corp:3128"},
        {"http=web.corp:80;https=tls.corp:8443", "https", "tls.corp:8443"},
        {"http=web.corp:80;https=tls.corp:8443", "http", "web.corp:80"},
        {"HTTPS=tls.corp:8443", "https", "tls.corp:8443"},
        {"http=web.corp:80 https=tls.corp:8443", "https", "tls.corp:8443"},   // white space separates too
        {"https=http://tls.corp:8443", "https", "http://tls.corp:8443"},
        {"http=web.corp:80", "https", std::nullopt},                          // https goes directly then
        {"ftp=ftp.corp:21;socks=socks.corp:1080", "https", "socks=socks.corp:1080"},
        {"socks=socks.corp;https=tls.corp:8443", "https", "tls.corp:8443"},
        {"https=;http=web.corp:80", "https", std::nullopt},
        {"", "https", std::nullopt},
        {" ; ", "https", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy::entry_for_scheme(c.proxy, c.scheme), c.entry) << c.proxy << " for " << c.scheme;
}

TEST(SystemProxy, BypassList) {
    struct Case {
        const char* bypass;
        const char* host;
        bool direct;
        const char* scheme = "https";
        int port = 443;
    };
    const Case cases[] = {
        {"<local>", "intranet", true},
        {"<local>", "localhost", true},
        {"<LOCAL>", "intranet", true},
        {"<local>", "intranet.corp", false},
        {"<local>", "127.0.0.1", false},
        {"<local>", "[::1]", false},
        {"*.example.com", "www.example.com", true},
        {"*.example.com", "a.b.example.com", true},
        {"*.example.com", "WWW.Example.COM", true},
        {"*.Example.com", "www.example.com", true},
        {"*.example.com", "example.com", false},
        {"*.example.com", "www.example.com.evil.org", false},
        {"*.example.com", "notexample.com", false},
        {"example.com", "example.com", true},
        {"example.com", "www.example.com", false},    // no wildcard: the whole name
        {"10.*", "10.1.2.3", true},
        {"10.*", "110.1.2.3", false},
        {"192.168.*.7", "192.168.44.7", true},
        {"192.168.*.7", "192.168.44.8", false},
        {"*intern*", "mein-intern-server.corp", true},
        {"*", "anything.at.all", true},
        {"[::1]", "[::1]", true},
        {"a.corp;  <local> ;;b.corp", "intranet", true},
        {"a.corp; b.corp\tc.corp", "c.corp", true},
        {"a.corp,b.corp", "b.corp", true},
        {"https://secure.corp", "secure.corp", true},
        {"http://secure.corp", "secure.corp", false},      // for http only
        {"http://secure.corp", "secure.corp", true, "http", 80},
        {"tls.corp:8443", "tls.corp", true, "https", 8443},
        {"tls.corp:8443", "tls.corp", false},                // another port
        {"*.corp:443", "api.corp", true},
        {"", "intranet", false},
        {"*.example.com", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxy::bypassed(c.bypass, c.scheme, c.host, c.port), c.direct)
            << "\"" << c.bypass << "\" for " << c.scheme << "://" << c.host << ":" << c.port;
}

TEST(SystemProxy, WhatLibcurlGets) {
    struct Case {
        proxy::Setting setting;
        const char* host;
        std::string curl;
    };
    const Case cases[] = {
        {{"proxy.corp:3128", ""}, "api.ardaudiothek.de", "http://proxy.corp:3128"},
        {{"http://proxy.corp:3128/", ""}, "api.ardaudiothek.de", "http://proxy.corp:3128"},
        {{"proxy.corp", ""}, "api.ardaudiothek.de", "http://proxy.corp:80"},   // the system's default port, not libcurl's 1080
        {{"[fd00::1]:3128", ""}, "api.ardaudiothek.de", "http://[fd00::1]:3128"},
        {{"[fd00::1]", ""}, "api.ardaudiothek.de", "http://[fd00::1]:80"},
        {{"http=web.corp:8080;https=tls.corp:8443", ""}, "api.ardaudiothek.de", "http://tls.corp:8443"},
        {{"http=web.corp:8080", ""}, "api.ardaudiothek.de", ""},
        {{"socks=socks.corp", ""}, "api.ardaudiothek.de", "socks4://socks.corp:1080"},
        {{"socks=socks.corp:9050", ""}, "api.ardaudiothek.de", "socks4://socks.corp:9050"},
        {{"https=socks5://tor.corp:9050", ""}, "api.ardaudiothek.de", "socks5://tor.corp:9050"},
        {{"proxy.corp:3128", "<local>;*.ard.de"}, "intranet", ""},
        {{"proxy.corp:3128", "<local>;*.ard.de"}, "media.ard.de", ""},
        {{"proxy.corp:3128", "<local>;*.ard.de"}, "api.ardaudiothek.de", "http://proxy.corp:3128"},
        {{"", "<local>"}, "api.ardaudiothek.de", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxy::curl_proxy(c.setting, "https", c.host, 443), c.curl)
            << "\"" << c.setting.proxy << "\" bypass \"" << c.setting.bypass << "\" for " << c.host;
}

TEST(SystemProxy, AVariableLibcurlReadsDecides) {
    struct Case {
        const char* scheme;
        std::vector<std::string> set;
        bool decides;
    };
    const Case cases[] = {
        {"https", {}, false},
        {"https", {"https_proxy"}, true},
        {"https", {"HTTPS_PROXY"}, true},
        {"https", {"all_proxy"}, true},
        {"https", {"ALL_PROXY"}, true},
        {"https", {"http_proxy"}, false},   // another scheme's
        {"https", {"no_proxy"}, false},     // libcurl still honours it (see below)
        {"https", {"NO_PROXY", "ftp_proxy"}, false},
        {"http", {"http_proxy"}, true},
        {"http", {"HTTP_PROXY"}, false},    // libcurl leaves it alone, as a CGI server could set it
        {"http", {"ALL_PROXY"}, true},
    };
    for (const auto& c : cases) {
        const auto is_set = [&](std::string_view name) {
            return std::find(c.set.begin(), c.set.end(), name) != c.set.end();
        };
        EXPECT_EQ(proxy::variable_decides(c.scheme, is_set), c.decides)
            << c.scheme << " with " << testing::PrintToString(c.set);
    }
}

class SystemProxyRequests : public testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new test_support::TestPki; }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy",
                                 "NO_PROXY"})
            env_.unset(name);
    }

    static test_support::TestPki* pki_;
    test_support::ScopedEnv env_;
};
test_support::TestPki* SystemProxyRequests::pki_ = nullptr;

// Which way the request went: through the system's proxy, through the one a
// variable names, or directly.
enum class Way { system, variable, direct, both };
std::ostream& operator<<(std::ostream& out, Way way) {
    static const char* const names[] = {"through the system's proxy", "through the variable's proxy", "directly",
                                        "through both proxies"};
    return out << names[static_cast<int>(way)];
}

Way way_of(const test_support::ConnectProxy& system, const test_support::ConnectProxy& variable) {
    const bool by_system = !system.tunnels().empty(), by_variable = !variable.tunnels().empty();
    if (by_system) return by_variable ? Way::both : Way::system;
    return by_variable ? Way::variable : Way::direct;
}

TEST_F(SystemProxyRequests, TheSettingIsTakenUnlessAVariableDecides) {
    test_support::LoopbackServer server(test_support::http_reply(200, "OK", "Folge"), {.tls = pki_->server()});
    const std::string target = server.host() + ":" + std::to_string(server.port());
    struct Case {
        const char* label;
        std::string proxy;  // $ stands for the system proxy's port
        std::string bypass;
        std::map<std::string, std::string> variables;  // $ stands for the variable's proxy
        Way way;
    };
    const Case cases[] = {
        {"a fixed proxy", "127.0.0.1:$", "", {}, Way::system},
        {"per scheme", "http=127.0.0.1:9;https=127.0.0.1:$", "", {}, Way::system},
        {"an entry for http only", "http=127.0.0.1:$", "", {}, Way::direct},
        {"the host on the bypass list", "127.0.0.1:$", "*.example.org;" + server.host(), {}, Way::direct},
        {"another host on the bypass list", "127.0.0.1:$", "*.example.org", {}, Way::system},
        {"https_proxy", "127.0.0.1:$", "", {{"https_proxy", "$"}}, Way::variable},
        {"HTTPS_PROXY", "127.0.0.1:$", "", {{"HTTPS_PROXY", "$"}}, Way::variable},
        {"all_proxy", "127.0.0.1:$", "", {{"all_proxy", "$"}}, Way::variable},
        {"ALL_PROXY", "127.0.0.1:$", "", {{"ALL_PROXY", "$"}}, Way::variable},
        {"http_proxy is not for https", "127.0.0.1:$", "", {{"http_proxy", "$"}}, Way::system},
        {"no_proxy naming the host", "127.0.0.1:$", "", {{"no_proxy", server.host()}}, Way::direct},
        {"NO_PROXY naming another host", "127.0.0.1:$", "", {{"NO_PROXY", "example.org"}}, Way::system},
#ifndef _WIN32  // Windows keeps no empty variables
        {"an empty https_proxy", "127.0.0.1:$", "", {{"https_proxy", ""}}, Way::direct},
#endif
    };
    auto fill = [](std::string text, const std::string& value) {
        if (const size_t at = text.find('$'); at != std::string::npos) text.replace(at, 1, value);
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test_support::ConnectProxy system, variable;
        test_support::ScopedEnv env;
        for (const auto& [name, value] : c.variables) env.set(name, fill(value, variable.url()));
        https::Request request;
        request.url = server.url("/folge.mp3");
        request.ca_file = pki_->ca_file();
        request.system_proxy = proxy::Setting{fill(c.proxy, std::to_string(system.port())), c.bypass};

        EXPECT_EQ(https::perform(request).body, "Folge");
        EXPECT_EQ(way_of(system, variable), c.way);
        for (const auto* used : {&system, &variable})
            for (const std::string& tunnel : used->tunnels()) EXPECT_EQ(tunnel, target);
    }
}

// A proxy chosen for the first address serves the redirect's target too.
TEST_F(SystemProxyRequests, ARedirectKeepsTheProxy) {
    test_support::LoopbackServer storage(test_support::http_reply(200, "OK", "Archiv"), {.tls = pki_->server()});
    test_support::LoopbackServer release(
        "HTTP/1.1 302 Found\r\nLocation: " + storage.url("/blob") + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        {.tls = pki_->server()});
    test_support::ConnectProxy system;
    https::Request request;
    request.url = release.url("/FFMPEG.zip");
    request.ca_file = pki_->ca_file();
    request.follow_redirects = true;
    request.system_proxy = proxy::Setting{"127.0.0.1:" + std::to_string(system.port()), ""};

    EXPECT_EQ(https::perform(request).body, "Archiv");
    const std::string host = release.host() + ":";
    EXPECT_THAT(system.tunnels(), testing::ElementsAre(host + std::to_string(release.port()),
                                                       host + std::to_string(storage.port())));
}

}  // namespace
