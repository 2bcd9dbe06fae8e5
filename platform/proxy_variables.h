#pragma once

// Which proxy a request goes through, read from the proxy variables as
// libcurl reads them (https_proxy, no_proxy and their kin), and the sign-in
// a proxy is offered. The only reading of those variables in the program.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::https {

// Reads one environment variable; nullopt when it is not set.
using Variable = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own variables, as libcurl's curl_getenv reads them: an
// empty one counts as not set.
std::optional<std::string> curl_variable(std::string_view name);

// The variables libcurl tries for a request of `scheme`, in its order:
// "<scheme>_proxy", its capitals (not HTTP_PROXY, which a CGI server sets
// from a request's "Proxy:" field), all_proxy, ALL_PROXY.
std::vector<std::string> proxy_variables(std::string_view scheme);

// Whether libcurl's no_proxy rule lets `host` (as a URL holds it, an IPv6
// address in brackets) go directly: "*" for every host; else a list split at
// commas and blanks of host names, each matching itself and the names
// beneath it (".example.com" and "example.com" both match
// "www.example.com"), or, for an address, IP addresses with an optional
// "/bits" prefix length. Letter case and a trailing dot do not count.
bool no_proxy_matches(std::string_view host, std::string_view no_proxy);

// The proxy libcurl takes for a request to `url`, as written
// ("http://proxy:3128", "proxy:3128"), or nullopt for a direct connection:
// none when no_proxy (or NO_PROXY) names the host; else `set`, what the
// client gave as CURLOPT_PROXY ("" for none); else the first of
// proxy_variables() that is set and not empty.
std::optional<std::string> proxy_in_use(const std::string& url, const std::optional<std::string>& set,
                                        const Variable& variable);

// "host:port" of a proxy as libcurl reads it: port 1080 when none is given
// (443 for an https:// proxy), no user name or password.
std::string proxy_address(std::string_view proxy);

// Whether a proxy address carries a user name of its own ("http://name:password@proxy:3128").
bool names_user(std::string_view proxy);

// What libcurl is told for a proxy that asks for a sign-in. On Windows the
// user's own logon through SSPI: Negotiate or NTLM, with an empty name and
// password, which stand for the current user's credentials. None elsewhere,
// and none for a proxy address that carries a user name of its own
// ("http://name:password@proxy:3128"), which libcurl signs in with.
struct ProxyLogon {
    unsigned long auth = 0;  // CURLAUTH_* bits; 0: none offered
    std::string user_password;
};
ProxyLogon proxy_logon(bool windows, const std::optional<std::string>& proxy);

}  // namespace platform::https
