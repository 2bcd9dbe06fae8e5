// Addresses read once for the client, the proxy variables and the system's
// proxy setting.
#include "platform/address.h"

#include "platform/proxy_variables.h"
#include "platform/system_proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace address = platform::address;

// As inet_pton reads them, which libcurl's no_proxy rule asks: no leading
// zeros, which libcurl's URL parser would read as octal.
TEST(Address, Ipv4) {
    using Parts = std::array<unsigned char, 4>;
    const struct {
        const char* text;
        std::optional<Parts> parts;
    } cases[] = {
        {"127.0.0.1", Parts{127, 0, 0, 1}},
        {"0.0.0.0", Parts{0, 0, 0, 0}},
        {"255.255.255.255", Parts{255, 255, 255, 255}},
        {"10.20.30.40", Parts{10, 20, 30, 40}},
        {"127.0.0.01", std::nullopt},
        {"010.0.0.1", std::nullopt},
        {"127.000.000.001", std::nullopt},
        {"00.0.0.0", std::nullopt},
        {"256.0.0.1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.", std::nullopt},
        {".1.2.3", std::nullopt},
        {"1..2.3", std::nullopt},
        {"1234.0.0.1", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"127.1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(address::ipv4(c.text), c.parts) << c.text;
}

TEST(Address, Ipv6) {
    using Groups = std::array<unsigned, 8>;
    const struct {
        const char* text;
        std::optional<Groups> groups;
    } cases[] = {
        {"::1", Groups{0, 0, 0, 0, 0, 0, 0, 1}},
        {"0:0:0:0:0:0:0:1", Groups{0, 0, 0, 0, 0, 0, 0, 1}},
        {"fd00::1", Groups{0xfd00, 0, 0, 0, 0, 0, 0, 1}},
        {"FD00::ABCD", Groups{0xfd00, 0, 0, 0, 0, 0, 0, 0xabcd}},
        {"::", Groups{}},
        {"::ffff:127.0.0.1", Groups{0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}},
        {"::ffff:127.0.0.01", std::nullopt},  // its IPv4 tail by the same rule
        {"::1::", std::nullopt},
        {"1:2:3:4:5:6:7", std::nullopt},
        {"1:2:3:4:5:6:7:8:9", std::nullopt},
        {"1::2:3:4:5:6:7:8", std::nullopt},
        {"12345::1", std::nullopt},
        {"g::1", std::nullopt},
        {"[::1]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(address::ipv6(c.text), c.groups) << c.text;
}

// The same reading of an address wherever it counts: the no_proxy rule and
// Windows' loopback rule take a leading zero as no address at all.
TEST(Address, OneReadingForNoProxyAndLoopback) {
    EXPECT_TRUE(platform::https::no_proxy_matches("10.1.2.3", "10.0.0.0/8"));
    EXPECT_FALSE(platform::https::no_proxy_matches("10.1.2.3", "010.0.0.0/8"));
    EXPECT_TRUE(platform::system_proxy::is_loopback("127.0.0.1"));
    EXPECT_FALSE(platform::system_proxy::is_loopback("127.0.0.01"));
    EXPECT_FALSE(platform::system_proxy::is_loopback("[::ffff:127.0.0.01]"));
}

TEST(Address, UrlParts) {
    const struct {
        const char* text;
        address::UrlForm form;
        std::optional<address::Url> url;
    } cases[] = {
        {"https://api.ardaudiothek.de/graphql", address::UrlForm::request,
         address::Url{"https", "", "api.ardaudiothek.de", "", "443"}},
        {"HTTP://Host.Example:8080/x", address::UrlForm::request, address::Url{"http", "", "Host.Example", "8080", "8080"}},
        {"https://[::1]:4433/", address::UrlForm::request, address::Url{"https", "", "[::1]", "4433", "4433"}},
        // libcurl writes an IPv4 address in its decimal form, its parts read as
        // octal with a leading zero: such a host never reaches ipv4() above.
        {"https://127.000.000.001/", address::UrlForm::request, address::Url{"https", "", "127.0.0.1", "", "443"}},
        {"https://010.0.0.012/", address::UrlForm::request, address::Url{"https", "", "8.0.0.10", "", "443"}},
        {"socks5://h:9050", address::UrlForm::any_scheme, address::Url{"socks5", "", "h", "9050", "9050"}},
        {"socks5://h:9050", address::UrlForm::request, std::nullopt},
        {"name:secret@proxy:3128", address::UrlForm::proxy, address::Url{"http", "name", "proxy", "3128", "3128"}},
        {"not an address", address::UrlForm::request, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto url = address::parse_url(c.text, c.form);
        ASSERT_EQ(url.has_value(), c.url.has_value()) << c.text;
        if (!url) continue;
        EXPECT_EQ(url->scheme, c.url->scheme) << c.text;
        EXPECT_EQ(url->user, c.url->user) << c.text;
        EXPECT_EQ(url->host, c.url->host) << c.text;
        EXPECT_EQ(url->port, c.url->port) << c.text;
        EXPECT_EQ(url->port_or_default, c.url->port_or_default) << c.text;
    }
    EXPECT_EQ(address::resolve("https://a.example/x/y", "../z"), "https://a.example/z");
    EXPECT_EQ(address::resolve("https://a.example/x", "http://b.example/"), "http://b.example/");
}

}  // namespace
