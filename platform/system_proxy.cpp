/*
 * Decides which proxies a request should try, and in which order, from the user's system setting.
 * for_request() returns an empty list, meaning no decision, when the URL does not parse, an
 * environment variable decides or there is no setting. Otherwise one Resolver, shared by the whole
 * process, asks the automatic sources first and falls back to the fixed proxy and its bypass list.
 * In a returned list an empty string stands for a direct connection. The Resolver keeps its
 * answers under one mutex and lets a single question run at a time under another.
 */
#include "platform/system_proxy.h"

#include "platform/address.h"
#include "platform/environment.h"
#include "platform/proxy_variables.h"
#include "text/ascii.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace platform::system_proxy {

namespace {

bool is_separator(char c) {
    return c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Runs of separators yield no empty entries: "a:1;; b:2" gives "a:1" and "b:2". The results are
// views, so the text behind `list` must outlive them.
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

// Only `text` is lowered; `prefix` must already be in lower case.
bool starts_with_lower(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// `pattern` with '*' for any run of characters, against the whole of `text`.
bool glob_match(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0;
    // `star` is the last '*' seen and `resume` the place in the text where its run currently ends.
    // On a mismatch that run grows by one character and matching starts again behind the star.
    // "*ab" against "aab" first takes the 'a' at 0, fails at 1, resumes there and matches.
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
    // Stars left over match the empty run; any other rest means the text was too short.
    return p == pattern.size();
}

// Splits "host:port" or "[v6]:port"; port -1 when none is written.
std::pair<std::string_view, int> split_port(std::string_view host_port) {
    // "[::1]:8080" gives "[::1]" and 8080. Whatever follows the colon without being a number of
    // one to five digits leaves the text whole, with port -1.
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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A port as written after the colon: 0 for none (empty or "0", which Windows
// reads as the default), -1 for anything but a number up to 65535.
int port_number(std::string_view digits) {
    // Five digits at most keep the sum far inside an int; the range is checked at the end, so
    // "70000" gives -1.
    if (digits.size() > 5) return -1;
    int port = 0;
    for (char c : digits) {
        if (!is_digit(c)) return -1;
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : -1;
}

bool is_host_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        // Setting bit 0x20 folds upper case onto lower case, 'A' (0x41) to 'a' (0x61). Bytes
        // outside ASCII fail both comparisons, whether char is signed or not.
        const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
        if (!letter && !is_digit(c) && c != '-' && c != '.' && c != '_') return false;
    }
    return true;
}

int default_port(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return 1080;  // the SOCKS ones
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

}  // namespace

// The scheme's own entry wins over one without a name, and that over SOCKS, wherever they stand in
// the list; among equals the first counts. From "http=a:1;https=b:2;socks=c:3", "https" gets "b:2"
// and "ftp" gets "socks=c:3".
std::optional<std::string> entry_for_scheme(std::string_view proxy, std::string_view scheme) {
    const std::string wanted = text::ascii_lower(scheme);
    std::optional<std::string> own, every, socks;
    for (std::string_view entry : entries(proxy)) {
        const size_t equals = entry.find('=');
        const size_t scheme_mark = entry.find("://");
        // An '=' behind "://" belongs to the address, so such an entry has no scheme name and
        // serves every scheme.
        if (equals == std::string_view::npos || (scheme_mark != std::string_view::npos && scheme_mark < equals)) {
            if (!every) every = std::string(entry);
            continue;
        }
        const std::string name = text::ascii_lower(entry.substr(0, equals));
        const std::string_view value = entry.substr(equals + 1);
        if (value.empty()) continue;
        if (name == wanted && !own) own = std::string(value);
        // The "socks=" stays in front so that curl_proxy() can tell this entry from an HTTP proxy.
        if (name == "socks" && !socks) socks = "socks=" + std::string(value);
    }
    if (own) return own;
    if (every) return every;
    return socks;
}

bool is_loopback(std::string_view host) {
    std::string name = text::ascii_lower(host);
    // A final dot only marks a name as fully qualified: "localhost." is the same host.
    if (name.size() > 1 && name.back() == '.') name.pop_back();
    constexpr std::string_view local = "localhost", under_local = ".localhost";
    // The longer-than test demands something before the dot, so ".localhost" alone does not count.
    if (name == local || (name.size() > under_local.size() && name.ends_with(under_local))) return true;
    // An IPv6 address is recognised only in its brackets, the form it has in a URL.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        std::string_view address = std::string_view(name).substr(1, name.size() - 2);
        address = address.substr(0, address.find('%'));  // a zone ("%25eth0") says nothing of the address
        const auto groups = address::ipv6(address);
        if (!groups) return false;
        const auto& g = *groups;
        const bool leading_zeros = std::all_of(g.begin(), g.begin() + 5, [](unsigned v) { return v == 0; });
        if (leading_zeros && g[5] == 0 && g[6] == 0 && g[7] == 1) return true;  // ::1
        return leading_zeros && g[5] == 0xffff && (g[6] >> 8) == 127;           // ::ffff:127.x.x.x
    }
    const auto v4 = address::ipv4(name);
    return v4 && (*v4)[0] == 127;
}

// The first entry that matches sends the request direct. Host, scheme and entries are all lowered
// first, so case never matters.
bool bypassed(std::string_view bypass, std::string_view scheme, std::string_view host, int port) {
    const std::string name = text::ascii_lower(host);
    const std::string own_scheme = text::ascii_lower(scheme);
    if (name.empty()) return false;
    bool loopback_through_proxy = false;
    for (std::string_view raw : entries(bypass)) {
        const std::string entry = text::ascii_lower(raw);
        if (entry == "<local>") {
            // A plain name such as "printer" is local; the dot in "printer.lan" or the colons in
            // "[::1]" rule the others out.
            if (name.find_first_of(".:") == std::string::npos) return true;
            continue;
        }
        if (entry == "<-loopback>") {
            // Only noted here, as it affects just the last line: a later entry may still exempt a
            // loopback host by name.
            loopback_through_proxy = true;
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
    // Windows sends nothing for this machine through the proxy unless told so.
    return !loopback_through_proxy && is_loopback(name);
}

std::optional<std::string> proxy_address(std::string_view entry, std::string_view default_scheme) {
    std::string scheme = text::ascii_lower(default_scheme);
    std::string_view rest = entry;
    if (const size_t mark = rest.find("://"); mark != std::string_view::npos) {
        scheme = text::ascii_lower(rest.substr(0, mark));
        rest.remove_prefix(mark + 3);
    }
    if (scheme == "socks") scheme = "socks4";  // as libcurl reads it
    static constexpr std::string_view known[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::find(std::begin(known), std::end(known), scheme) == std::end(known)) return std::nullopt;

    rest = rest.substr(0, rest.find('/'));  // a path says nothing of the proxy
    // A user name and password are dropped. The last '@' is the border, since a password may hold
    // one itself.
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string host;
    std::string_view port_text;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        // In "[::1]" the bracket closes at 4, so the three characters from 1 are the address.
        if (close == std::string_view::npos || !address::ipv6(rest.substr(1, close - 1))) return std::nullopt;
        host = std::string(rest.substr(0, close + 1));
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port_text = after.substr(1);
        }
    } else if (std::count(rest.begin(), rest.end(), ':') > 1) {
        // A bare IPv6 address: no port can be told from it.
        if (!address::ipv6(rest)) return std::nullopt;
        // The brackets are added so that the port appended below can be told from the address.
        host.append("[").append(rest).append("]");
    } else {
        const size_t colon = rest.find(':');
        host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
        if (!is_host_name(host)) return std::nullopt;
    }
    // port_text is empty when no port was written, which gives 0 and so the scheme's default.
    int port = port_number(port_text);
    if (port < 0) return std::nullopt;
    if (port == 0) port = default_port(scheme);
    return scheme + "://" + host + ":" + std::to_string(port);
}

std::string curl_proxy(const Setting& setting, std::string_view scheme, std::string_view host, int port) {
    // The bypass list goes first: a bypassed host connects directly whatever the proxy list says.
    if (bypassed(setting.bypass, scheme, host, port)) return "";
    const std::optional<std::string> entry = entry_for_scheme(setting.proxy, scheme);
    if (!entry) return "";
    std::string_view value = *entry;
    std::string_view default_scheme = "http";
    if (starts_with_lower(value, "socks=")) {
        value.remove_prefix(6);
        default_scheme = "socks4";  // the Internet settings' SOCKS proxy speaks version 4
    }
    // An entry that cannot be read has the same result as no entry, a direct connection.
    return proxy_address(value, default_scheme).value_or("");
}

// Turns a script's answer into addresses in the order given. Entries for other schemes and
// unreadable ones are skipped, and an empty vector means none was usable, so ways() moves on to
// the next source.
std::vector<std::string> script_ways(std::string_view answer, std::string_view scheme) {
    const std::vector<std::string_view> list = entries(answer);
    if (list.empty()) return {""};
    const std::string wanted = text::ascii_lower(scheme);
    std::vector<std::string> ways;
    for (std::string_view entry : list) {
        if (iequals(entry, "DIRECT")) {
            if (ways.empty()) ways.push_back("");
            break;
        }
        std::string_view value = entry, default_scheme = "http";
        const size_t equals = entry.find('=');
        const size_t scheme_mark = entry.find("://");
        if (equals != std::string_view::npos && (scheme_mark == std::string_view::npos || equals < scheme_mark)) {
            const std::string name = text::ascii_lower(entry.substr(0, equals));
            value = entry.substr(equals + 1);
            if (name == "socks") default_scheme = "socks4";
            else if (name != wanted) continue;
        }
        if (auto address = proxy_address(value, default_scheme)) ways.push_back(std::move(*address));
    }
    return ways;
}

std::string origin(std::string_view scheme, std::string_view host, int port) {
    const std::string own_scheme = text::ascii_lower(scheme);
    std::string out = own_scheme;
    out.append("://").append(text::ascii_lower(host));
    const bool default_port = (own_scheme == "https" && port == 443) || (own_scheme == "http" && port == 80);
    if (!default_port) out.append(":").append(std::to_string(port));
    return out.append("/");
}

// The order matters: ways() stops at the first source with a usable answer, so detection comes
// before the configured script.
std::vector<Source> automatic_sources(const Setting& setting) {
    std::vector<Source> sources;
    if (setting.auto_detect) sources.push_back({Source::Kind::detection, ""});
    if (!setting.auto_config_url.empty()) sources.push_back({Source::Kind::script, setting.auto_config_url});
    return sources;
}

Resolver::Resolver(Ask ask) : ask_(std::move(ask)) {}

Answer Resolver::answer(const Source& source, const std::string& address) {
    const std::string source_key = source.kind == Source::Kind::detection ? "detection" : "script " + source.script_url;
    const std::string key = source_key + "\n" + address;
    // Holds kept_ only for the lookup, so a thread whose answer is known never waits for a
    // question in progress.
    auto kept = [&]() -> std::optional<Answer> {
        std::lock_guard lock(kept_);
        // Having no script is a property of the source, so it answers for every address without
        // asking again.
        if (without_script_.count(source_key)) return Answer{Answer::Kind::no_script, ""};
        if (const auto it = answers_.find(key); it != answers_.end()) return it->second;
        return std::nullopt;
    };
    if (auto answer = kept()) return *answer;
    // One asks at a time, so threads that need the same answer wait for it
    // rather than each waiting for the detection or the script again.
    std::lock_guard asking(asking_);
    // Looked up again because another thread may have stored this answer while this one waited for
    // asking_.
    if (auto answer = kept()) return *answer;
    // Runs without kept_, which leaves kept answers readable meanwhile. Should it throw, nothing
    // is stored and the next caller asks afresh.
    Answer answer = ask_(source, address);
    std::lock_guard lock(kept_);
    // Every other kind of answer is kept for this one address only.
    if (answer.kind == Answer::Kind::no_script) without_script_.insert(source_key);
    else answers_[key] = answer;
    return answer;
}

std::vector<std::string> Resolver::ways(const Setting& setting, std::string_view scheme, std::string_view host,
                                        int port) {
    const std::string address = origin(scheme, host, port);
    for (const Source& source : automatic_sources(setting)) {
        const Answer answer = this->answer(source, address);
        if (answer.kind != Answer::Kind::proxies) continue;
        std::vector<std::string> ways = script_ways(answer.proxies, scheme);
        if (!ways.empty()) return ways;
    }
    // The fallback always yields exactly one way, possibly the empty string.
    return {curl_proxy(setting, scheme, host, port)};
}

bool unreachable(int curl_code) {
    switch (static_cast<CURLcode>(curl_code)) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:  // libcurl's limit for connecting
        case CURLE_PROXY:               // a SOCKS proxy that refused the handshake
            return true;
        default:
            return false;
    }
}

bool variable_decides(std::string_view scheme, const std::function<bool(std::string_view name)>& is_set) {
    for (const std::string& name : https::proxy_variables(scheme))
        if (is_set(name)) return true;
    return false;
}

#ifndef _WIN32
std::optional<Setting> current_user_setting() {
    return std::nullopt;  // libcurl's variables are the system's setting here
}

Answer ask_system(const Source&, const std::string&) {
    return {Answer::Kind::no_script, ""};  // no script engine here
}
#endif

std::vector<std::string> for_request(const std::string& url, const std::optional<Setting>& given) {
    const auto parts = address::parse_url(url, address::UrlForm::request);
    if (!parts) return {};
    if (variable_decides(parts->scheme, [](std::string_view name) { return get_environment(name).has_value(); }))
        return {};

    // A setting passed in takes precedence, and the system's is then not read.
    const std::optional<Setting> setting = given ? given : current_user_setting();
    if (!setting) return {};
    int port = 0;
    // Nothing is checked here: the loop relies on the parsed URL giving the port as decimal
    // digits.
    for (char c : parts->port_or_default) port = port * 10 + (c - '0');
    // Created on first use and shared by all threads until the process ends. Since its keys hold
    // the script's URL, a changed URL is asked anew.
    static Resolver resolver(ask_system);  // the session's answers
    return resolver.ways(*setting, parts->scheme, parts->host, port);
}

}  // namespace platform::system_proxy
