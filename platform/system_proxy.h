#pragma once

// The user's proxy as the system's Internet settings hold it (on Windows the
// fixed proxy and its bypass list, as WinHttpGetIEProxyConfigForCurrentUser
// reports them), turned into what libcurl is given. libcurl reads only the
// proxy variables, and those still win. The rules are plain functions, so
// they are tested on every system; only current_user_setting() asks Windows.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::system_proxy {

// UTF-8, as the system hands them over.
struct Setting {
    // "host:port" for every scheme, or per scheme "http=host:port;https=host:port;socks=host:port".
    // Empty: no proxy.
    std::string proxy;
    // "<local>;*.example.com;10.*": hosts reached directly. Empty: none.
    std::string bypass;
};

// The entry of `proxy` that serves `scheme` ("https", "http"), as written
// there ("host:port", "http://host:port"); nullopt when none does. An entry
// for `scheme` beats one for every scheme; "socks=" serves any scheme without
// an entry of its own and comes back as "socks=host:port".
std::optional<std::string> entry_for_scheme(std::string_view proxy, std::string_view scheme);

// Whether the bypass list lets scheme://host:port go directly. Entries are
// separated by semicolons or white space; "<local>" stands for host names
// without a dot; "*" matches any run of characters; letter case does not
// count; an entry may be limited to a scheme ("https://host") or a port
// ("host:8080"). An entry without a wildcard is the whole host name.
bool bypassed(std::string_view bypass, std::string_view scheme, std::string_view host, int port);

// What libcurl's CURLOPT_PROXY gets for a request to scheme://host:port:
// "http://host:port" (port 80 when the setting names none), "socks4://host:port",
// or "" for a direct connection.
std::string curl_proxy(const Setting& setting, std::string_view scheme, std::string_view host, int port);

// Whether one of the variables libcurl reads for a request of `scheme` is set
// (an empty one too: it makes libcurl go directly). Then libcurl decides alone.
bool variable_decides(std::string_view scheme, const std::function<bool(std::string_view name)>& is_set);

// The current user's setting: Windows' Internet settings; nullopt elsewhere,
// and when the user set no fixed proxy.
std::optional<Setting> current_user_setting();

// CURLOPT_PROXY for a request to `url`: nullopt when a proxy variable is set
// (libcurl reads it, and no_proxy too) or no system proxy is set; else
// curl_proxy() of `given`, or of current_user_setting() when nothing is given.
std::optional<std::string> for_request(const std::string& url, const std::optional<Setting>& given);

}  // namespace platform::system_proxy
