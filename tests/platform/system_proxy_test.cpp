// The system's proxy setting as libcurl gets it: the rules as tables, the
// order and keeping of the automatic sources with a scripted one, then
// requests through a loopback CONNECT proxy named by a given setting.
#include "platform/system_proxy.h"

#include "platform/https_client.h"
#include "tests/support/proxy_fixture.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scoped_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace proxy = platform::system_proxy;
namespace https = platform::https;

// Setting is filled by position: proxy entry, bypass list, detection, address of a set-up script.
// With detection off and no script address there is no automatic source, so the Resolver asks
// nothing and the proxy text decides.
proxy::Setting fixed(std::string proxy_text, std::string bypass = "") {
    return {std::move(proxy_text), std::move(bypass), false, ""};
}

// The arguments stand in another order than the fields, with the two automatic ones first. A
// caller that leaves out proxy_text has no fixed proxy to fall back to, so a failing source then
// leads to a direct connection.
proxy::Setting automatic(bool detect, std::string script, std::string proxy_text = "", std::string bypass = "") {
    return {std::move(proxy_text), std::move(bypass), detect, std::move(script)};
}

// A list holds entries separated by semicolons or white space, either bare or as scheme=entry. A
// bare entry serves both schemes asked for here, a named one its own scheme, and a socks= entry is
// the second choice when the scheme has none of its own.
TEST(SystemProxy, EntryForScheme) {
    struct Case {
        const char* proxy;
        const char* scheme;
        // nullopt means that the setting names no proxy for this scheme; an entry left empty, as
        // in "https=", counts the same.
        std::optional<std::string> entry;
    };
    // A SOCKS entry comes back with "socks=" still in front, while "https=" is cut off. The prefix
    // tells it from an HTTP proxy: "socks.corp:1080" alone would look like an HTTP proxy on port
    // 1080.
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
    // <local> means a name without a dot. "[::1]" has none either, yet with "<-loopback> <local>"
    // it goes through the proxy: an address in brackets is no local name. Semicolons, commas,
    // blanks and tabs all separate patterns, and empty places between them are ignored.
    const Case cases[] = {
        {"<local>", "intranet", true},
        {"<local>", "localhost", true},
        {"<LOCAL>", "intranet", true},
        {"<local>", "intranet.corp", false},
        {"<local>;<-loopback>", "127.0.0.1", false},
        {"<-loopback> <local>", "[::1]", false},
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

// Windows sends nothing for this machine through the proxy, unless the
// bypass list holds "<-loopback>".
TEST(SystemProxy, LoopbackGoesDirectly) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"localhost", true},
        {"LocalHost", true},
        {"localhost.", true},
        {"app.localhost", true},
        {"127.0.0.1", true},
        {"127.5.6.7", true},
        {"127.255.255.255", true},
        {"[::1]", true},
        {"[0:0:0:0:0:0:0:1]", true},
        {"[0::1]", true},
        {"[::ffff:127.0.0.1]", true},
        {"[::ffff:7f00:1]", true},
        {"[::1%25lo]", true},
        {"localhost.example.com", false},
        {"localhostx", false},
        {"mylocalhost", false},
        {"128.0.0.1", false},
        {"1.127.0.0", false},
        {"127.0.0", false},
        {"127.0.0.256", false},
        {"127.0.0.1.example.com", false},
        {"[::2]", false},
        {"[1::1]", false},
        {"[::ffff:128.0.0.1]", false},
        {"[::1::]", false},
        {"::1", false},  // a URL's host has its brackets
        {"api.ardaudiothek.de", false},
        {"", false},
    };
    // Four bypass lists are tried for a host. With an empty or an unrelated one the answer equals
    // is_loopback(); with <-loopback> in either spelling no host of the table is bypassed.
    for (const auto& c : cases) {
        EXPECT_EQ(proxy::is_loopback(c.host), c.loopback) << c.host;
        EXPECT_EQ(proxy::bypassed("", "https", c.host, 443), c.loopback) << c.host << " with an empty list";
        EXPECT_EQ(proxy::bypassed("*.corp", "https", c.host, 443), c.loopback) << c.host << " with another list";
        EXPECT_FALSE(proxy::bypassed("*.corp;<-loopback>", "https", c.host, 443)) << c.host << " with <-loopback>";
        EXPECT_FALSE(proxy::bypassed("<-LOOPBACK>", "https", c.host, 443)) << c.host << " with <-LOOPBACK>";
    }
    // "<-loopback>" lifts only the loopback rule: the rest of the list still counts.
    EXPECT_TRUE(proxy::bypassed("<-loopback>;<local>", "https", "localhost", 443));
    // With the loopback rule lifted, the answer can come from the pattern 127.* alone.
    EXPECT_TRUE(proxy::bypassed("<-loopback>;127.*", "https", "127.0.0.1", 443));
}

// Entries as people type them, and what libcurl gets: the address Windows
// would take, or none at all rather than a broken one.
TEST(SystemProxy, ProxyAddress) {
    struct Case {
        const char* entry;
        // Used when the entry has no scheme of its own. The scheme that results also settles a
        // port that is not given: 80 for http, 443 for https, 1080 for the SOCKS kinds.
        const char* default_scheme;
        std::optional<std::string> address;
    };
    // The text up to the last @ is dropped, so "a@b:c@p:3128" leaves p:3128, and so is a path
    // behind the port. An empty port or port 0 gives the default, while 65536 or letters reject
    // the entry. More than one colon without brackets is accepted just for an IPv6 address:
    // "fd00::1" gets its brackets and port 80, and "p:8080:9" is refused.
    const Case cases[] = {
        {"p:8080", "http", "http://p:8080"},
        {"p", "http", "http://p:80"},
        {"p:", "http", "http://p:80"},       // Windows: the default port
        {"p:0", "http", "http://p:80"},
        {"proxy.corp:3128", "http", "http://proxy.corp:3128"},
        {"Proxy-1.Corp_x:3128", "http", "http://Proxy-1.Corp_x:3128"},
        {"10.0.0.1:3128", "http", "http://10.0.0.1:3128"},
        {"p:65535", "http", "http://p:65535"},
        {"p:65536", "http", std::nullopt},
        {"p:99999", "http", std::nullopt},
        {"p:123456", "http", std::nullopt},
        {"p:abc", "http", std::nullopt},
        {"p:80x", "http", std::nullopt},
        {"p:-1", "http", std::nullopt},
        {"p:8080:9", "http", std::nullopt},
        {"", "http", std::nullopt},
        {":8080", "http", std::nullopt},
        {"p?x:8080", "http", std::nullopt},
        {"p#x", "http", std::nullopt},
        {"p%20q", "http", std::nullopt},
        // Credentials never reach an address that could be shown.
        {"user:pw@p:8080", "http", "http://p:8080"},
        {"http://user:pw@p:8080", "http", "http://p:8080"},
        {"user@p", "http", "http://p:80"},
        {"a@b:c@p:3128", "http", "http://p:3128"},
        {"user:pw@", "http", std::nullopt},
        {"user:pw@:8080", "http", std::nullopt},
        // A scheme already there is taken when libcurl knows it.
        {"http://p:8080", "socks4", "http://p:8080"},
        {"HTTP://p:8080", "http", "http://p:8080"},
        {"https://p", "http", "https://p:443"},
        {"https://p:8443", "http", "https://p:8443"},
        {"socks://h", "http", "socks4://h:1080"},
        {"socks4://h:1081", "http", "socks4://h:1081"},
        {"socks4a://h", "http", "socks4a://h:1080"},
        {"socks5://h:9050", "http", "socks5://h:9050"},
        {"SOCKS5H://h", "http", "socks5h://h:1080"},
        {"ftp://p:21", "http", std::nullopt},
        {"gopher://p", "http", std::nullopt},
        {"://p:8080", "http", std::nullopt},
        {"http://", "http", std::nullopt},
        {"http://:8080", "http", std::nullopt},
        // A path says nothing of the proxy.
        {"p:8080/", "http", "http://p:8080"},
        {"http://p:8080/path?q", "http", "http://p:8080"},
        {"http://p/", "http", "http://p:80"},
        // SOCKS entries of the Internet settings.
        {"h", "socks4", "socks4://h:1080"},
        {"h:", "socks4", "socks4://h:1080"},
        {"h:9050", "socks4", "socks4://h:9050"},
        // IPv6, in brackets or bare.
        {"[fd00::1]:3128", "http", "http://[fd00::1]:3128"},
        {"[fd00::1]", "http", "http://[fd00::1]:80"},
        {"[fd00::1]:", "http", "http://[fd00::1]:80"},
        {"fd00::1", "http", "http://[fd00::1]:80"},
        {"[::ffff:10.0.0.1]:8080", "http", "http://[::ffff:10.0.0.1]:8080"},
        {"[fd00::1", "http", std::nullopt},
        {"[fd00::1]8080", "http", std::nullopt},
        {"[proxy]:8080", "http", std::nullopt},
        {"fd00::1::2", "http", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxy::proxy_address(c.entry, c.default_scheme), c.address)
            << "\"" << c.entry << "\" with " << c.default_scheme;
}

TEST(SystemProxy, WhatLibcurlGets) {
    struct Case {
        const char* proxy;
        const char* bypass;
        const char* host;
        // An empty string means directly, and it is also what tells libcurl to use no proxy at
        // all. A missing entry, a broken one and a bypassed host all end here.
        std::string curl;
    };
    const Case cases[] = {
        {"proxy.corp:3128", "", "api.ardaudiothek.de", "http://proxy.corp:3128"},
        {"http://proxy.corp:3128/", "", "api.ardaudiothek.de", "http://proxy.corp:3128"},
        {"proxy.corp", "", "api.ardaudiothek.de", "http://proxy.corp:80"},   // the system's default port, not libcurl's 1080
        {"[fd00::1]:3128", "", "api.ardaudiothek.de", "http://[fd00::1]:3128"},
        {"[fd00::1]", "", "api.ardaudiothek.de", "http://[fd00::1]:80"},
        {"http=web.corp:8080;https=tls.corp:8443", "", "api.ardaudiothek.de", "http://tls.corp:8443"},
        {"http=web.corp:8080", "", "api.ardaudiothek.de", ""},
        {"socks=socks.corp", "", "api.ardaudiothek.de", "socks4://socks.corp:1080"},
        {"socks=socks.corp:9050", "", "api.ardaudiothek.de", "socks4://socks.corp:9050"},
        {"https=socks5://tor.corp:9050", "", "api.ardaudiothek.de", "socks5://tor.corp:9050"},
        {"proxy.corp:3128", "<local>;*.ard.de", "intranet", ""},
        {"proxy.corp:3128", "<local>;*.ard.de", "media.ard.de", ""},
        {"proxy.corp:3128", "<local>;*.ard.de", "api.ardaudiothek.de", "http://proxy.corp:3128"},
        {"", "<local>", "api.ardaudiothek.de", ""},
        // Loopback hosts go directly unless "<-loopback>" says otherwise.
        {"proxy.corp:3128", "", "localhost", ""},
        {"proxy.corp:3128", "", "127.0.0.1", ""},
        {"proxy.corp:3128", "*.ard.de", "[::1]", ""},
        {"proxy.corp:3128", "<-loopback>", "localhost", "http://proxy.corp:3128"},
        {"proxy.corp:3128", "<-loopback>", "127.0.0.1", "http://proxy.corp:3128"},
        {"proxy.corp:3128", "*.ard.de;<-loopback>", "[::1]", "http://proxy.corp:3128"},
        // Malformed entries: what Windows would take, or directly, never a broken address.
        {"socks=socks://socks.corp", "", "api.ardaudiothek.de", "socks4://socks.corp:1080"},
        {"socks=socks5://socks.corp:9050", "", "api.ardaudiothek.de", "socks5://socks.corp:9050"},
        {"user:pw@proxy.corp:8080", "", "api.ardaudiothek.de", "http://proxy.corp:8080"},
        {"https=user:pw@proxy.corp", "", "api.ardaudiothek.de", "http://proxy.corp:80"},
        {"proxy.corp:", "", "api.ardaudiothek.de", "http://proxy.corp:80"},
        {"https=proxy.corp:", "", "api.ardaudiothek.de", "http://proxy.corp:80"},
        {"socks=socks.corp:", "", "api.ardaudiothek.de", "socks4://socks.corp:1080"},
        {"proxy.corp:port", "", "api.ardaudiothek.de", ""},
        {"https=ftp://proxy.corp:21", "", "api.ardaudiothek.de", ""},
        {"https=https://tls.corp", "", "api.ardaudiothek.de", "https://tls.corp:443"},
        {"fd00::1", "", "api.ardaudiothek.de", "http://[fd00::1]:80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxy::curl_proxy(fixed(c.proxy, c.bypass), "https", c.host, 443), c.curl)
            << "\"" << c.proxy << "\" bypass \"" << c.bypass << "\" for " << c.host;
}

// WinHttpGetProxyForUrl's proxy list ("p1:8080;p2:8080"), read into the ways
// to try in order.
TEST(SystemProxy, TheWaysAScriptGives) {
    using Ways = std::vector<std::string>;
    struct Case {
        const char* answer;
        // Two results look alike and differ: {""} is one way, directly, and the script has
        // decided; {} is no way at all, and the Resolver goes on to the fall-backs.
        Ways ways;
        const char* scheme = "https";
    };
    // Parts are read from left to right. DIRECT ends the list and becomes a way itself when it
    // comes first: "p1:8080;DIRECT;p2:8080" leaves one way, to p1. An answer whose parts are all
    // broken, such as "p1:bad", gives {}, unlike the empty answer, which gives {""}.
    const Case cases[] = {
        {"p1:8080", {"http://p1:8080"}},
        {"p1:8080;p2:8080", {"http://p1:8080", "http://p2:8080"}},
        {"p1:8080; p2:8080 p3", {"http://p1:8080", "http://p2:8080", "http://p3:80"}},
        {"", {""}},                                   // directly
        {" ; ", {""}},
        {"DIRECT", {""}},
        {"direct;p1:8080", {""}},
        {"p1:8080;DIRECT;p2:8080", {"http://p1:8080"}},  // WinHTTP ends the list there
        {"http=web:80;https=tls:8443", {"http://tls:8443"}},
        {"http=web:80;https=tls:8443", {"http://web:80"}, "http"},
        {"http=web:80", {}},                          // nothing for https: not usable
        {"socks=s:1080;p:80", {"socks4://s:1080", "http://p:80"}},
        {"https=socks5://tor:9050", {"socks5://tor:9050"}},
        {"http://p1:8080;https://p2", {"http://p1:8080", "https://p2:443"}},
        {"p1:bad;p2:8080", {"http://p2:8080"}},        // a broken entry is left out
        {"p1:bad", {}},
        {"ftp://p1:21", {}},
        {"user:pw@p1:8080", {"http://p1:8080"}},
        {"[fd00::1]:3128;fd00::2", {"http://[fd00::1]:3128", "http://[fd00::2]:80"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxy::script_ways(c.answer, c.scheme), c.ways) << "\"" << c.answer << "\" for " << c.scheme;
}

// The address a script is asked about, and the key its answer is kept under.
TEST(SystemProxy, Origin) {
    struct Case {
        const char* scheme;
        const char* host;
        int port;
        // Scheme and host in lower case, the port when it is not the scheme's default, and a bare
        // / for the path. Two spellings of one origin thus share one kept answer: "HTTPS" with
        // "API.ArdAudiothek.DE" and 443 gives the same text as the row above it.
        const char* origin;
    };
    const Case cases[] = {
        {"https", "api.ardaudiothek.de", 443, "https://api.ardaudiothek.de/"},
        {"HTTPS", "API.ArdAudiothek.DE", 443, "https://api.ardaudiothek.de/"},
        {"https", "api.ardaudiothek.de", 8443, "https://api.ardaudiothek.de:8443/"},
        {"https", "api.ardaudiothek.de", 80, "https://api.ardaudiothek.de:80/"},
        {"http", "media.ard.de", 80, "http://media.ard.de/"},
        {"http", "media.ard.de", 443, "http://media.ard.de:443/"},
        {"https", "[::1]", 443, "https://[::1]/"},
        {"https", "127.0.0.1", 4433, "https://127.0.0.1:4433/"},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy::origin(c.scheme, c.host, c.port), c.origin) << c.origin;
}

TEST(SystemProxy, AutomaticSourcesInWindowsOrder) {
    using Source = proxy::Source;
    const Source detection{Source::Kind::detection, ""};
    const Source script{Source::Kind::script, "http://wpad.corp/proxy.pac"};
    struct Case {
        proxy::Setting setting;
        std::vector<Source> sources;
    };
    // A fixed proxy is not among the sources, even in the last row, where all three are set: it is
    // the fall-back once the sources were asked in vain. Detection stands before the script there.
    const Case cases[] = {
        {{}, {}},
        {fixed("proxy.corp:3128", "<local>"), {}},
        {automatic(true, ""), {detection}},
        {automatic(false, "http://wpad.corp/proxy.pac"), {script}},
        {automatic(true, "http://wpad.corp/proxy.pac", "proxy.corp:3128"), {detection, script}},
    };
    for (const auto& c : cases) {
        const auto sources = proxy::automatic_sources(c.setting);
        // The count is compared first because a failure prints both numbers; the comparison below
        // tells no more than that the lists differ.
        EXPECT_EQ(sources.size(), c.sources.size()) << c.setting.auto_config_url;
        EXPECT_TRUE(sources == c.sources) << c.setting.auto_config_url;
    }
}

// Stands in for WinHttpGetProxyForUrl: each source answers from a function
// of the address, and every question is written down.
class ScriptedSources {
public:
    using Reply = std::function<proxy::Answer(const std::string& address)>;
    // The three kinds of answer lead to different ends. A list decides, even an empty one, which
    // means directly; no_script and failed pass the question on. After no_script the source is not
    // asked again for other hosts either.
    static proxy::Answer proxies(std::string list) { return {proxy::Answer::Kind::proxies, std::move(list)}; }
    static proxy::Answer no_script() { return {proxy::Answer::Kind::no_script, ""}; }
    static proxy::Answer failed() { return {proxy::Answer::Kind::failed, ""}; }

    // "detection" or a script's address.
    void set(const std::string& source, Reply reply) { replies_[source] = std::move(reply); }
    // Gives the same answer whatever the address. It is captured by value, as the stored reply may
    // outlive the argument.
    void set(const std::string& source, const proxy::Answer& answer) {
        replies_[source] = [answer](const std::string&) { return answer; };
    }
    // The function handed to the Resolver holds a pointer to this object, which therefore has to
    // outlive its last question; the tests declare it first. The set() calls come before the first
    // question, as replies_ is read without the lock.
    proxy::Ask ask() {
        return [this](const proxy::Source& source, const std::string& address) {
            const std::string name = source.kind == proxy::Source::Kind::detection ? "detection" : source.script_url;
            {
                // Held just for the note: the reply below can sleep or wait for another thread,
                // and under the lock it would hold up other questions and asked().
                std::lock_guard lock(mutex_);
                asked_.push_back(name + " " + address);
            }
            // at() throws for a source without a reply, so a row that sets none makes sure that
            // the source is not consulted.
            return replies_.at(name)(address);
        };
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::map<std::string, Reply> replies_;
    // Guards asked_ alone; mutable, because asked() is const and still has to lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
};

// Serves as the script address in a setting and as the key of the reply in ScriptedSources, so
// both have to be the same text.
const char* const PAC = "http://wpad.corp/proxy.pac";

// Detection, then the set-up script, then the fixed proxy with its bypass
// list, then directly: the first that answers decides.
TEST(SystemProxy, TheOrderOfTheFallBacks) {
    using Ways = std::vector<std::string>;
    using S = ScriptedSources;
    struct Case {
        const char* label;
        bool detect;
        std::optional<proxy::Answer> detection;  // nullopt with detect: not to be asked
        bool script;
        std::optional<proxy::Answer> script_answer;
        std::string fixed;
        Ways ways;
        std::vector<std::string> asked;  // "detection" or "script"
        // Not covered by the bypass list "*.ard.de" that the rows share. One row takes
        // media.ard.de, which is covered, to show that the list applies to the fixed proxy after
        // the script has failed.
        std::string host = "api.ardaudiothek.de";
    };
    // Hides the function fixed() inside this test, so the setting below is written out with
    // braces.
    const std::string fixed = "http://fixed.corp:3128";
    const Case cases[] = {
        {"nothing automatic: the fixed proxy", false, {}, false, {}, "fixed.corp:3128", {fixed}, {}},
        {"nothing at all: directly", false, {}, false, {}, "", {""}, {}},
        {"the script's list", false, {}, true, S::proxies("p1:8080;p2:8080"), "fixed.corp:3128",
         {"http://p1:8080", "http://p2:8080"}, {"script"}},
        {"the script says directly", false, {}, true, S::proxies(""), "fixed.corp:3128", {""}, {"script"}},
        {"the script fails: the fixed proxy", false, {}, true, S::failed(), "fixed.corp:3128", {fixed}, {"script"}},
        {"the script cannot be fetched: the fixed proxy", false, {}, true, S::no_script(), "fixed.corp:3128", {fixed},
         {"script"}},
        {"the script fails, the host on the bypass list", false, {}, true, S::failed(), "fixed.corp:3128", {""},
         {"script"}, "media.ard.de"},
        {"the script fails, no fixed proxy: directly", false, {}, true, S::failed(), "", {""}, {"script"}},
        {"nothing usable in the answer: the fixed proxy", false, {}, true, S::proxies("p1:port"), "fixed.corp:3128",
         {fixed}, {"script"}},
        {"detection finds a script: the set-up script is not asked", true, S::proxies("wpad.corp:8080"), true, {},
         "fixed.corp:3128", {"http://wpad.corp:8080"}, {"detection"}},
        {"detection says directly", true, S::proxies(""), true, {}, "fixed.corp:3128", {""}, {"detection"}},
        {"detection finds none: the set-up script", true, S::no_script(), true, S::proxies("p1:8080"),
         "fixed.corp:3128", {"http://p1:8080"}, {"detection", "script"}},
        {"detection fails, no script set: the fixed proxy", true, S::failed(), false, {}, "fixed.corp:3128", {fixed},
         {"detection"}},
        {"both fail: the fixed proxy", true, S::no_script(), true, S::failed(), "fixed.corp:3128", {fixed},
         {"detection", "script"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // New for each row, like the Resolver below: an answer kept from one row could spare the
        // next its question.
        ScriptedSources sources;
        if (c.detection) sources.set("detection", *c.detection);
        if (c.script_answer) sources.set(PAC, *c.script_answer);
        proxy::Resolver resolver(sources.ask());
        proxy::Setting setting{c.fixed, "*.ard.de", c.detect, c.script ? PAC : ""};
        EXPECT_EQ(resolver.ways(setting, "https", c.host, 443), c.ways);
        // The questions carry the origin, here without a port because 443 is the default of https.
        std::vector<std::string> expected;
        for (const std::string& source : c.asked)
            expected.push_back((source == "detection" ? "detection" : std::string(PAC)) + " https://" + c.host + "/");
        EXPECT_EQ(sources.asked(), expected);
    }
}

// A script is asked once per origin and session, detection once per session
// when it finds nothing.
TEST(SystemProxy, AnswersAreKeptForTheSession) {
    using S = ScriptedSources;
    {
        SCOPED_TRACE("per origin");
        ScriptedSources sources;
        // Answers by the address, so one source can succeed for one origin and fail for another: a
        // host with "bad" in it gets a failure.
        sources.set(PAC, [](const std::string& address) {
            return address.find("bad") != std::string::npos ? S::failed() : S::proxies("p:8080");
        });
        proxy::Resolver resolver(sources.ask());
        const proxy::Setting setting = automatic(false, PAC, "fixed.corp:3128");
        for (int i = 0; i < 3; ++i) EXPECT_EQ(resolver.ways(setting, "https", "api.ard.de", 443).front(), "http://p:8080");
        // The same origin in other letters brings no new question. The port 8443 and the scheme
        // http in the next two calls make two new origins.
        resolver.ways(setting, "https", "API.Ard.DE", 443);
        resolver.ways(setting, "https", "api.ard.de", 8443);
        resolver.ways(setting, "http", "api.ard.de", 80);
        // A failure is kept as well, so the second round falls back to the fixed proxy without
        // asking.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(resolver.ways(setting, "https", "bad.ard.de", 443).front(), "http://fixed.corp:3128");
        // Eight calls in this block, four questions: one for each origin.
        EXPECT_THAT(sources.asked(),
                    testing::ElementsAre(std::string(PAC) + " https://api.ard.de/", std::string(PAC) + " https://api.ard.de:8443/",
                                         std::string(PAC) + " http://api.ard.de/", std::string(PAC) + " https://bad.ard.de/"));
    }
    {
        SCOPED_TRACE("detection that found nothing");
        ScriptedSources sources;
        sources.set("detection", S::no_script());
        sources.set(PAC, S::proxies("p:8080"));
        proxy::Resolver resolver(sources.ask());
        const proxy::Setting setting = automatic(true, PAC);
        // a.de asks detection and then the script. For b.de and c.de detection is passed over, as
        // it has found nothing, and the script alone is asked: four questions for three hosts.
        for (const char* host : {"a.de", "b.de", "c.de"}) resolver.ways(setting, "https", host, 443);
        EXPECT_THAT(sources.asked(), testing::ElementsAre("detection https://a.de/", std::string(PAC) + " https://a.de/",
                                                          std::string(PAC) + " https://b.de/",
                                                          std::string(PAC) + " https://c.de/"));
    }
    {
        SCOPED_TRACE("a script that cannot be fetched, and another address");
        ScriptedSources sources;
        sources.set(PAC, S::no_script());
        sources.set("http://other/proxy.pac", S::proxies("q:8080"));
        proxy::Resolver resolver(sources.ask());
        // b.de is another origin and still brings no question: a script that could not be fetched
        // is given up for other hosts too, not just for the one asked about.
        for (const char* host : {"a.de", "b.de"})
            EXPECT_EQ(resolver.ways(automatic(false, PAC, "fixed.corp:3128"), "https", host, 443).front(),
                      "http://fixed.corp:3128");
        // What was given up is one script address, not scripts as such. This setting has no fixed
        // proxy, so q:8080 can come from the other script alone.
        EXPECT_EQ(resolver.ways(automatic(false, "http://other/proxy.pac"), "https", "a.de", 443).front(),
                  "http://q:8080");
        EXPECT_THAT(sources.asked(),
                    testing::ElementsAre(std::string(PAC) + " https://a.de/", "http://other/proxy.pac https://a.de/"));
    }
}

// Searches and downloads ask from several threads: the one question is
// asked once, and a kept answer does not wait while another is asked.
TEST(SystemProxy, AnswersAcrossThreads) {
    using S = ScriptedSources;
    {
        SCOPED_TRACE("the same origin at once");
        ScriptedSources sources;
        // The delay keeps the first question open long enough for the other threads to arrive with
        // the same one.
        sources.set(PAC, [](const std::string&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return S::proxies("p:8080");
        });
        proxy::Resolver resolver(sources.ask());
        // Sized before the threads start and not resized after, so each thread writes to its own
        // element without a lock. In the loop below, out is a reference, and capturing it refers
        // to that element, not to the loop variable.
        std::vector<std::vector<std::string>> ways(8);
        std::vector<std::thread> threads;
        for (auto& out : ways)
            threads.emplace_back([&] { out = resolver.ways(automatic(false, PAC), "https", "api.ard.de", 443); });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(sources.asked().size(), 1u);
        for (const auto& out : ways) EXPECT_EQ(out, std::vector<std::string>{"http://p:8080"});
    }
    {
        SCOPED_TRACE("a kept answer while another is asked");
        ScriptedSources sources;
        // asking reports that the script is being asked about slow.de, and release lets that
        // answer go ahead. set_value() works once, so a second question about slow.de would throw.
        std::promise<void> asking, release;
        std::shared_future<void> released = release.get_future().share();
        sources.set(PAC, [&](const std::string& address) {
            if (address.find("slow.de") != std::string::npos) {
                asking.set_value();
                released.wait();
            }
            return S::proxies("p:8080");
        });
        proxy::Resolver resolver(sources.ask());
        const proxy::Setting setting = automatic(false, PAC);
        // Puts the answer for kept.de in place before the slow question starts.
        resolver.ways(setting, "https", "kept.de", 443);
        std::thread slow([&] { resolver.ways(setting, "https", "slow.de", 443); });
        // Without this wait kept.de could be looked up before the slow question is under way, and
        // the test would prove nothing. On a timeout the thread has to be released and joined
        // before FAIL() returns, since destroying a joinable thread ends the program.
        if (asking.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            release.set_value();
            slow.join();
            FAIL() << "the script was never asked about slow.de";
        }
        // Runs in its own thread, so that a Resolver that blocks shows up as a timeout and not as
        // a hang.
        auto kept = std::async(std::launch::async, [&] { return resolver.ways(setting, "https", "kept.de", 443); });
        const bool answered = kept.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        // Released before the result is judged: if the kept answer did wait, it can now finish,
        // and join() and get() below return.
        release.set_value();
        slow.join();
        EXPECT_TRUE(answered) << "the kept answer waited for the question in progress";
        EXPECT_EQ(kept.get(), std::vector<std::string>{"http://p:8080"});
    }
}

TEST(SystemProxy, WhatCountsAsUnreachable) {
    struct Case {
        CURLcode code;
        bool unreachable;
    };
    // Unreachable are a name that does not resolve, a connection not made, a time limit passed and
    // a failed proxy handshake. Errors while sending or receiving, of TLS or of the HTTP answer do
    // not count, nor does a transfer that the caller breaks off.
    const Case cases[] = {
        {CURLE_COULDNT_CONNECT, true},     {CURLE_COULDNT_RESOLVE_PROXY, true},
        {CURLE_COULDNT_RESOLVE_HOST, true}, {CURLE_OPERATION_TIMEDOUT, true},
        {CURLE_PROXY, true},               {CURLE_OK, false},
        {CURLE_RECV_ERROR, false},         {CURLE_SEND_ERROR, false},
        {CURLE_GOT_NOTHING, false},        {CURLE_PEER_FAILED_VERIFICATION, false},
        {CURLE_SSL_CONNECT_ERROR, false},  {CURLE_HTTP_RETURNED_ERROR, false},
        {CURLE_ABORTED_BY_CALLBACK, false}, {CURLE_WRITE_ERROR, false},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy::unreachable(c.code), c.unreachable) << curl_easy_strerror(c.code);
}

TEST(SystemProxy, AVariableLibcurlReadsDecides) {
    struct Case {
        const char* scheme;
        std::vector<std::string> set;
        bool decides;
    };
    // A scheme's own variable and all_proxy decide, in upper or lower case, except that for http
    // the upper-case HTTP_PROXY does not. no_proxy does not decide either: it names exceptions,
    // not a proxy.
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
        // Stands in for the environment, so the table does not depend on the variables of the
        // machine.
        const auto is_set = [&](std::string_view name) {
            return std::find(c.set.begin(), c.set.end(), name) != c.set.end();
        };
        EXPECT_EQ(proxy::variable_decides(c.scheme, is_set), c.decides)
            << c.scheme << " with " << testing::PrintToString(c.set);
    }
}

using test_support::closed_port;

// Adds nothing to the fixture but a suite name. pki_, used below for the server certificates and
// the CA file, comes from the base.
class SystemProxyRequests : public test_support::ProxyFixture {};

// Which way the request went: through the system's proxy, through the one a
// variable names, or directly.
enum class Way { system, variable, direct, both };
// Lets a failed EXPECT_EQ print the way in words. The names are indexed by the enumerator's value,
// so they have to stay in the order of the enum.
std::ostream& operator<<(std::ostream& out, Way way) {
    static const char* const names[] = {"through the system's proxy", "through the variable's proxy", "directly",
                                        "through both proxies"};
    return out << names[static_cast<int>(way)];
}

// Judges by the tunnels that the two proxies have noted. "directly" is concluded from two empty
// lists, and a request that failed early could look the same, so the caller has to check the body
// as well.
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
        bool script = false;  // a set-up script at a closed port as well
    };
    // The server is on this machine: only "<-loopback>" lets it through the proxy.
    const std::string through = "<-loopback>";
    // In "per scheme" the http entry points at another port, so a wrong choice would miss the
    // system's proxy. In "no_proxy naming the host" no variable decides, yet libcurl honours
    // no_proxy and goes directly although the setting names a proxy.
    const Case cases[] = {
        {"a fixed proxy", "127.0.0.1:$", through, {}, Way::system},
        {"a loopback host without <-loopback>", "127.0.0.1:$", "", {}, Way::direct},
        {"a loopback host, another bypass list", "127.0.0.1:$", "*.example.org", {}, Way::direct},
        {"per scheme", "http=127.0.0.1:9;https=127.0.0.1:$", through, {}, Way::system},
        {"an entry for http only", "http=127.0.0.1:$", through, {}, Way::direct},
        {"the host on the bypass list", "127.0.0.1:$", "*.example.org;<-loopback>;" + server.host(), {}, Way::direct},
        {"another host on the bypass list", "127.0.0.1:$", "*.example.org;<-loopback>", {}, Way::system},
        {"credentials in the entry", "user:pw@127.0.0.1:$", through, {}, Way::system},
        {"https_proxy", "127.0.0.1:$", through, {{"https_proxy", "$"}}, Way::variable},
        {"HTTPS_PROXY", "127.0.0.1:$", through, {{"HTTPS_PROXY", "$"}}, Way::variable},
        {"all_proxy", "127.0.0.1:$", through, {{"all_proxy", "$"}}, Way::variable},
        {"ALL_PROXY", "127.0.0.1:$", through, {{"ALL_PROXY", "$"}}, Way::variable},
        {"http_proxy is not for https", "127.0.0.1:$", through, {{"http_proxy", "$"}}, Way::system},
        {"no_proxy naming the host", "127.0.0.1:$", through, {{"no_proxy", server.host()}}, Way::direct},
        {"NO_PROXY naming another host", "127.0.0.1:$", through, {{"NO_PROXY", "example.org"}}, Way::system},
        // Automatic configuration has no script engine here: the fixed proxy.
        {"a script that cannot be fetched", "127.0.0.1:$", through, {}, Way::system, true},
#ifndef _WIN32  // Windows keeps no empty variables
        {"an empty https_proxy", "127.0.0.1:$", through, {{"https_proxy", ""}}, Way::direct},
#endif
    };
    // Replaces the first $ and leaves a text without one as it is, such as the host names for
    // no_proxy. The value is a port for the setting and a whole address for the variables.
    auto fill = [](std::string text, const std::string& value) {
        if (const size_t at = text.find('$'); at != std::string::npos) text.replace(at, 1, value);
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // New for each row, since way_of() would otherwise count the tunnels of an earlier one.
        test_support::ConnectProxy system, variable;
        test_support::ScopedEnv env;
        for (const auto& [name, value] : c.variables) env.set(name, fill(value, variable.url()));
        https::Request request;
        request.url = server.url("/folge.mp3");
        request.ca_file = pki_->ca_file();
        request.system_proxy = fixed(fill(c.proxy, std::to_string(system.port())), c.bypass);
        // Added to the fixed proxy, not put in its place: nothing listens at this address, so the
        // script yields no answer and the fixed proxy has to serve.
        if (c.script)
            request.system_proxy->auto_config_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/proxy.pac";

        // Needed above all for the direct rows, where two empty tunnel lists would not show that
        // the request arrived.
        EXPECT_EQ(https::perform(request).body, "Folge");
        EXPECT_EQ(way_of(system, variable), c.way);
        for (const auto* used : {&system, &variable})
            for (const std::string& tunnel : used->tunnels()) EXPECT_EQ(tunnel, target);
    }
}

// A proxy chosen for the first address serves the redirect's target too.
TEST_F(SystemProxyRequests, ARedirectKeepsTheProxy) {
    // Started before the other server, whose reply carries this one's address and port.
    test_support::LoopbackServer storage(test_support::http_reply(200, "OK", "Archiv"), {.tls = pki_->server()});
    test_support::LoopbackServer release(
        "HTTP/1.1 302 Found\r\nLocation: " + storage.url("/blob") + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        {.tls = pki_->server()});
    test_support::ConnectProxy system;
    https::Request request;
    request.url = release.url("/FFMPEG.zip");
    request.ca_file = pki_->ca_file();
    request.follow_redirects = true;
    // Both servers are on this machine, so without <-loopback> neither would be reached through
    // the proxy.
    request.system_proxy = fixed("127.0.0.1:" + std::to_string(system.port()), "<-loopback>");

    EXPECT_EQ(https::perform(request).body, "Archiv");
    const std::string host = release.host() + ":";
    // One tunnel per server, told apart by the port, in the order of the redirect.
    EXPECT_THAT(system.tunnels(), testing::ElementsAre(host + std::to_string(release.port()),
                                                       host + std::to_string(storage.port())));
}

TEST_F(SystemProxyRequests, TheWaysForARequest) {
    using Ways = std::vector<std::string>;
    const std::string url = "https://api.ardaudiothek.de/graphql";
    // No request is sent here. {""} means directly, while {} leaves the choice to libcurl. The
    // checks that expect a way hold as long as no proxy variable decides, so the one that sets
    // https_proxy has to come last.
    EXPECT_EQ(proxy::for_request(url, fixed("proxy.corp:3128")), Ways{"http://proxy.corp:3128"});
    EXPECT_EQ(proxy::for_request(url, fixed("proxy.corp:3128", "*.ardaudiothek.de")), Ways{""});
    EXPECT_EQ(proxy::for_request(url, fixed("")), Ways{""});
    EXPECT_EQ(proxy::for_request("https://localhost:4433/", fixed("proxy.corp:3128")), Ways{""});
    EXPECT_EQ(proxy::for_request("not an address", fixed("proxy.corp:3128")), Ways{});
#ifndef _WIN32
    EXPECT_EQ(proxy::for_request(url, std::nullopt), Ways{}) << "no system setting here";
#endif
    // The address and the setting below are those of the first check; the variable alone turns its
    // one way into none.
    test_support::ScopedEnv env;
    env.set("https_proxy", "http://127.0.0.1:9");
    EXPECT_EQ(proxy::for_request(url, fixed("proxy.corp:3128")), Ways{}) << "libcurl decides";
}

// The codes real transfers end with: a proxy that is down or unknown counts
// as unreachable, one that refuses the tunnel or a server that fails the
// handshake does not (trying the next proxy would not mend them).
TEST_F(SystemProxyRequests, UnreachableAsLibcurlEndsTransfers) {
    test_support::LoopbackServer server(test_support::http_reply(200, "OK", "Folge"), {.tls = pki_->server()});
    // Its certificate is not one that the CA file vouches for, so the handshake fails after the
    // tunnel is up.
    test_support::LoopbackServer stranger(test_support::http_reply(200, "OK", "Folge"),
                                          {.tls = pki_->untrusted_server()});
    test_support::ConnectProxy live;
    const std::string down = "http://127.0.0.1:" + std::to_string(closed_port());
    struct Case {
        const char* label;
        std::string url;
        std::string proxy;  // "" for directly
        bool unreachable;
    };
    // Names under .invalid are reserved and do not resolve. With example.invalid the working proxy
    // is reached and refuses the tunnel, hence false; with proxy.invalid no proxy is found in the
    // first place, hence true.
    const Case cases[] = {
        {"a proxy at a closed port", server.url("/folge.mp3"), down, true},
        {"a proxy whose name is unknown", server.url("/folge.mp3"), "http://proxy.invalid:3128", true},
        {"a SOCKS proxy at a closed port", server.url("/folge.mp3"), "socks4://127.0.0.1:" + std::to_string(closed_port()),
         true},
        {"directly to a closed port", "https://127.0.0.1:" + std::to_string(closed_port()) + "/", "", true},
        {"a proxy that refuses the tunnel", "https://example.invalid/", live.url(), false},
        {"an untrusted server through the proxy", stranger.url("/folge.mp3"), live.url(), false},
        {"a proxy that works", server.url("/folge.mp3"), live.url(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CURL* curl = curl_easy_init();
        ASSERT_TRUE(curl);
        curl_easy_setopt(curl, CURLOPT_URL, c.url.c_str());
        // An empty string switches proxies off, those of environment variables included, so the
        // row without a proxy really goes directly.
        curl_easy_setopt(curl, CURLOPT_PROXY, c.proxy.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, pki_->ca_file().c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
        // The plus turns the lambda into a plain function pointer, which a variadic call needs.
        // The body is thrown away, but its full size has to be returned: another count would end
        // the transfer with CURLE_WRITE_ERROR and change the code under test.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
        const CURLcode code = curl_easy_perform(curl);
        // The handle can go before the check, as neither the code nor the text of
        // curl_easy_strerror() depends on it.
        curl_easy_cleanup(curl);
        EXPECT_EQ(proxy::unreachable(code), c.unreachable) << curl_easy_strerror(code);
    }
}

}  // namespace
