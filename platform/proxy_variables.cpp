#include "platform/proxy_variables.h"

#include "platform/address.h"
#include "platform/environment.h"
#include "text/ascii.h"

#include <curl/curl.h>

#include <cstdint>

namespace platform::https {

namespace {

std::uint32_t number(const std::array<unsigned char, 4>& parts) {
    return std::uint32_t{parts[0]} << 24 | std::uint32_t{parts[1]} << 16 | std::uint32_t{parts[2]} << 8 | parts[3];
}

// libcurl's CIDR rule: "/0", like no prefix length, asks for the whole address.
bool ipv4_in(std::uint32_t address, std::string_view token) {
    unsigned bits = 0;
    if (const size_t slash = token.find('/'); slash != std::string_view::npos) {
        // atoi: the leading digits, 0 without any.
        for (size_t i = slash + 1; i < token.size() && token[i] >= '0' && token[i] <= '9' && bits <= 32; ++i)
            bits = bits * 10 + static_cast<unsigned>(token[i] - '0');
        token = token.substr(0, slash);
    }
    if (bits > 32) return false;
    const auto network = address::ipv4(token);
    if (!network) return false;
    if (bits == 0 || bits == 32) return address == number(*network);
    const std::uint32_t mask = 0xFFFFFFFFu << (32 - bits);
    return ((address ^ number(*network)) & mask) == 0;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::string> curl_variable(std::string_view name) {
    std::optional<std::string> value = get_environment(name);
    if (value && value->empty()) value.reset();
    return value;
}

std::vector<std::string> proxy_variables(std::string_view scheme) {
    const std::string own = text::ascii_lower(scheme) + "_proxy";
    std::vector<std::string> names{own};
    if (own != "http_proxy") names.push_back(text::ascii_upper(own));
    names.push_back("all_proxy");
    names.push_back("ALL_PROXY");
    return names;
}

bool no_proxy_matches(std::string_view host, std::string_view no_proxy) {
    if (host.empty() || no_proxy.empty()) return false;
    if (no_proxy == "*") return true;
    // libcurl takes the host without its brackets and matches an IPv6
    // address as a name; only IPv4 addresses go by their number.
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const auto ipv4 = address::ipv4(host);
    if (!ipv4 && host.back() == '.') host.remove_suffix(1);
    const std::string name = text::ascii_lower(host);

    size_t at = 0;
    while (at < no_proxy.size()) {
        while (at < no_proxy.size() && blank(no_proxy[at])) ++at;
        const size_t start = at;
        while (at < no_proxy.size() && !blank(no_proxy[at]) && no_proxy[at] != ',') ++at;
        std::string_view token = no_proxy.substr(start, at - start);
        if (!token.empty()) {
            if (ipv4) {
                if (ipv4_in(number(*ipv4), token)) return true;
            } else {
                if (token.back() == '.') token.remove_suffix(1);
                if (!token.empty() && token.front() == '.') token.remove_prefix(1);
                const std::string pattern = text::ascii_lower(token);
                if (pattern == name) return true;
                if (pattern.size() < name.size() && name[name.size() - pattern.size() - 1] == '.' &&
                    name.compare(name.size() - pattern.size(), pattern.size(), pattern) == 0)
                    return true;
            }
        }
        while (at < no_proxy.size() && (blank(no_proxy[at]) || no_proxy[at] == ',')) ++at;
    }
    return false;
}

std::optional<std::string> proxy_in_use(const std::string& url, const std::optional<std::string>& set,
                                        const Variable& variable) {
    const auto parts = address::parse_url(url, address::UrlForm::any_scheme);
    if (!parts) return std::nullopt;
    auto value = [&](std::string_view name) {
        std::optional<std::string> v = variable(name);
        if (v && v->empty()) v.reset();
        return v;
    };
    std::optional<std::string> no_proxy = value("no_proxy");
    if (!no_proxy) no_proxy = value("NO_PROXY");
    if (no_proxy && no_proxy_matches(parts->host, *no_proxy)) return std::nullopt;
    if (set) return set->empty() ? std::nullopt : set;
    for (const std::string& name : proxy_variables(parts->scheme))
        if (auto proxy = value(name)) return proxy;
    return std::nullopt;
}

std::string proxy_address(std::string_view proxy) {
    const auto parts = address::parse_url(proxy, address::UrlForm::proxy);
    if (!parts) return std::string(proxy);
    std::string port = parts->port;
    if (port.empty()) port = parts->scheme == "https" ? "443" : "1080";
    return parts->host + ":" + port;
}

bool names_user(std::string_view proxy) {
    const auto parts = address::parse_url(proxy, address::UrlForm::proxy);
    return parts && !parts->user.empty();
}

ProxyLogon proxy_logon(bool windows, const std::optional<std::string>& proxy) {
    if (!windows) return {};
    if (proxy && names_user(*proxy)) return {};
    return {CURLAUTH_NEGOTIATE | CURLAUTH_NTLM, ":"};
}

}  // namespace platform::https
