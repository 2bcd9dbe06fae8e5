#pragma once

// Addresses read once, the way libcurl reads them: the parts of a URL (its
// own parser, so every layer agrees with the transfer) and IP addresses
// written as numbers.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace platform::address {

// How a text is read as a URL.
enum class UrlForm {
    request,     // a request's address: http or https, a scheme libcurl fetches
    any_scheme,  // any scheme ("socks5://", "gopher://"), as the proxy variables hold them
    proxy,       // a proxy as written in a setting: any scheme, or none ("proxy:3128")
};

struct Url {
    std::string scheme;  // lower case
    std::string user;    // empty: none
    std::string host;    // as the URL holds it: an IPv6 address in brackets
    std::string port;    // as written; empty when none is
    std::string port_or_default;  // the port, or the scheme's default; empty when libcurl knows none
};

// The parts of `text`; nullopt when it makes no URL.
std::optional<Url> parse_url(std::string_view text, UrlForm form);

// The address a redirect's Location field leads to from `current`; empty
// when it makes none.
std::string resolve(std::string_view current, std::string_view location);

// Four decimal parts of 0..255, without leading zeros, as inet_pton reads
// them (and libcurl's no_proxy rule, which asks it). "010.0.0.1" is no
// address: libcurl's URL parser would read its parts as octal.
std::optional<std::array<unsigned char, 4>> ipv4(std::string_view text);

// An IPv6 address without brackets ("fd00::1", "::ffff:127.0.0.1"), as its
// eight groups; an IPv4 tail is read by ipv4().
std::optional<std::array<unsigned, 8>> ipv6(std::string_view text);

}  // namespace platform::address
