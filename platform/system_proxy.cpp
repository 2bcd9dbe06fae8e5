#include "platform/system_proxy.h"

#include "platform/environment.h"
#include "text/ascii.h"

#include <curl/curl.h>

#include <memory>
#include <vector>

namespace platform::system_proxy {

namespace {

bool is_separator(char c) {
    return c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::vector<std::string_view> entries(std::string_view list) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && is_separator(list[i])) ++i;
        const size_t start = i;
        while (i < list.size() && !is_separator(list[i])) ++i;
        if (i > start) out.push_back(list.substr(start, i - start));
    }
    return out;
}

bool starts_with_lower(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// `pattern` with '*' for any run of characters, against the whole of `text`.
bool glob_match(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0;
    size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Splits "host:port" or "[v6]:port"; port -1 when none is written.
std::pair<std::string_view, int> split_port(std::string_view host_port) {
    size_t colon = std::string_view::npos;
    if (!host_port.empty() && host_port.front() == '[') {
        const size_t close = host_port.find(']');
        if (close != std::string_view::npos && close + 1 < host_port.size() && host_port[close + 1] == ':')
            colon = close + 1;
    } else if (host_port.find(':') == host_port.rfind(':')) {
        colon = host_port.find(':');  // a bare IPv6 address has more than one: no port then
    }
    if (colon == std::string_view::npos) return {host_port, -1};
    const std::string_view digits = host_port.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return {host_port, -1};
    int port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return {host_port, -1};
        port = port * 10 + (c - '0');
    }
    return {host_port.substr(0, colon), port};
}

std::string with_port(std::string_view host_port, int default_port) {
    std::string out(host_port);
    if (split_port(host_port).second < 0) out += ":" + std::to_string(default_port);
    return out;
}

}  // namespace

std::optional<std::string> entry_for_scheme(std::string_view proxy, std::string_view scheme) {
    const std::string wanted = text::ascii_lower(scheme);
    std::optional<std::string> own, every, socks;
    for (std::string_view entry : entries(proxy)) {
        const size_t equals = entry.find('=');
        const size_t scheme_mark = entry.find("://");
        if (equals == std::string_view::npos || (scheme_mark != std::string_view::npos && scheme_mark < equals)) {
            if (!every) every = std::string(entry);
            continue;
        }
        const std::string name = text::ascii_lower(entry.substr(0, equals));
        const std::string_view value = entry.substr(equals + 1);
        if (value.empty()) continue;
        if (name == wanted && !own) own = std::string(value);
        if (name == "socks" && !socks) socks = "socks=" + std::string(value);
    }
    if (own) return own;
    if (every) return every;
    return socks;
}

bool bypassed(std::string_view bypass, std::string_view scheme, std::string_view host, int port) {
    const std::string name = text::ascii_lower(host);
    const std::string own_scheme = text::ascii_lower(scheme);
    if (name.empty()) return false;
    for (std::string_view raw : entries(bypass)) {
        const std::string entry = text::ascii_lower(raw);
        if (entry == "<local>") {
            if (name.find_first_of(".:") == std::string::npos) return true;
            continue;
        }
        std::string_view pattern = entry;
        const size_t scheme_mark = pattern.find("://");
        if (scheme_mark != std::string_view::npos) {
            if (pattern.substr(0, scheme_mark) != own_scheme) continue;
            pattern.remove_prefix(scheme_mark + 3);
        }
        while (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
        const auto [host_pattern, entry_port] = split_port(pattern);
        if (entry_port >= 0 && entry_port != port) continue;
        if (!host_pattern.empty() && glob_match(host_pattern, name)) return true;
    }
    return false;
}

std::string curl_proxy(const Setting& setting, std::string_view scheme, std::string_view host, int port) {
    if (bypassed(setting.bypass, scheme, host, port)) return "";
    std::optional<std::string> entry = entry_for_scheme(setting.proxy, scheme);
    if (!entry) return "";
    std::string_view value = *entry;
    while (!value.empty() && value.back() == '/') value.remove_suffix(1);
    if (starts_with_lower(value, "socks=")) {
        // The Internet settings' SOCKS proxy speaks version 4.
        return "socks4://" + with_port(value.substr(6), 1080);
    }
    if (starts_with_lower(value, "http://")) value.remove_prefix(7);
    if (value.empty()) return "";
    if (value.find("://") != std::string_view::npos) return std::string(value);  // libcurl knows the scheme
    return "http://" + with_port(value, 80);
}

bool variable_decides(std::string_view scheme, const std::function<bool(std::string_view name)>& is_set) {
    // The names libcurl tries, in its order: "<scheme>_proxy", its capitals
    // (not for http, where a CGI server could set HTTP_PROXY), then all_proxy.
    const std::string own = text::ascii_lower(scheme) + "_proxy";
    if (is_set(own)) return true;
    if (own != "http_proxy" && is_set(text::ascii_upper(own))) return true;
    return is_set("all_proxy") || is_set("ALL_PROXY");
}

#ifndef _WIN32
std::optional<Setting> current_user_setting() {
    return std::nullopt;  // libcurl's variables are the system's setting here
}
#endif

std::optional<std::string> for_request(const std::string& url, const std::optional<Setting>& given) {
    struct UrlDeleter {
        void operator()(CURLU* u) const { curl_url_cleanup(u); }
    };
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) {
        char* text = nullptr;
        std::string out;
        if (curl_url_get(u.get(), which, &text, flags) == CURLUE_OK && text) out = text;
        curl_free(text);
        return out;
    };
    const std::string scheme = part(CURLUPART_SCHEME, 0);
    const std::string host = part(CURLUPART_HOST, 0);
    const std::string port_text = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (variable_decides(scheme, [](std::string_view name) { return get_environment(name).has_value(); }))
        return std::nullopt;

    const std::optional<Setting> setting = given ? given : current_user_setting();
    if (!setting || setting->proxy.empty()) return std::nullopt;
    int port = 0;
    for (char c : port_text) port = port * 10 + (c - '0');
    return curl_proxy(*setting, scheme, host, port);
}

}  // namespace platform::system_proxy
