/*
 * Takes URLs apart and resolves redirects with libcurl's own URL parser, so the results agree with
 * how libcurl itself reads an address. Numeric IPv4 and IPv6 addresses are parsed by hand into
 * numbers, the IPv6 side using the IPv4 parser for a dotted ending. Text that does not parse gives
 * an empty optional, or an empty string from resolve.
 */
#include "platform/address.h"

#include "text/ascii.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace platform::address {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Handle = std::unique_ptr<CURLU, UrlDeleter>;

// A request needs a scheme libcurl supports, any_scheme accepts unknown ones too, and a proxy may
// also leave the scheme out, as in "proxy:3128".
unsigned flags_of(UrlForm form) {
    switch (form) {
        case UrlForm::request: return 0;
        case UrlForm::any_scheme: return CURLU_NON_SUPPORT_SCHEME;
        case UrlForm::proxy: return CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME;
    }
    return 0;
}

// A part the URL lacks comes back as "", the same as an empty one. libcurl allocates the text, so
// it is copied and then released with curl_free, which accepts null.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u, which, &text, flags) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The 16-bit groups of one side of "::" ("1:2", "ffff:127.0.0.1"); false when malformed.
bool ipv6_groups(std::string_view side, std::vector<unsigned>& groups) {
    // An empty side is valid and adds nothing, as before the gap in "::1".
    if (side.empty()) return true;
    for (;;) {
        const size_t colon = side.find(':');
        const std::string_view group = side.substr(0, colon);
        if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
            const auto v4 = ipv4(group);
            if (!v4) return false;
            groups.push_back(unsigned((*v4)[0]) << 8 | (*v4)[1]);
            groups.push_back(unsigned((*v4)[2]) << 8 | (*v4)[3]);
            return true;
        }
        // An empty group means a stray colon, as in "1:". Four digits at most keep the value
        // within 16 bits.
        if (group.empty() || group.size() > 4) return false;
        unsigned value = 0;
        for (char c : group) {
            // Setting this bit turns A to F into a to f, and no other character lands in that
            // range.
            const char lower = static_cast<char>(c | 0x20);
            if (is_digit(c)) value = value * 16 + unsigned(c - '0');
            else if (lower >= 'a' && lower <= 'f') value = value * 16 + unsigned(lower - 'a' + 10);
            else return false;
        }
        groups.push_back(value);
        if (colon == std::string_view::npos) return true;
        side.remove_prefix(colon + 1);
    }
}

}  // namespace

std::optional<Url> parse_url(std::string_view text, UrlForm form) {
    Handle u(curl_url());
    const std::string whole(text);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, whole.c_str(), flags_of(form)) != CURLUE_OK) return std::nullopt;
    Url url;
    url.scheme = text::ascii_lower(part(u.get(), CURLUPART_SCHEME));
    url.user = part(u.get(), CURLUPART_USER);
    url.host = part(u.get(), CURLUPART_HOST);
    url.port = part(u.get(), CURLUPART_PORT);
    // For https without a written port this is "443", while `port` stays empty.
    url.port_or_default = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return url;
}

std::string resolve(std::string_view current, std::string_view location) {
    Handle u(curl_url());
    const std::string from(current), to(location);
    // Setting a second URL on the same handle resolves it against the first: from the path /x/y,
    // "z" leads to /x/z. Only the target may have a scheme libcurl does not support, so the caller
    // gets to see it.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, to.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return "";
    return part(u.get(), CURLUPART_URL);
}

std::optional<std::array<unsigned char, 4>> ipv4(std::string_view text) {
    std::array<unsigned char, 4> out{};
    size_t at = 0;
    for (size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        const size_t start = at;
        unsigned value = 0;
        // Stops after three digits; a fourth then fails the test for the dot or the end of the
        // text.
        while (at < text.size() && is_digit(text[at]) && at - start < 3)
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
        // Leading zeros are refused because some parsers read them as octal: "0" passes, "010"
        // does not.
        if (at == start || value > 255 || (at - start > 1 && text[start] == '0')) return std::nullopt;
        out[i] = static_cast<unsigned char>(value);
    }
    if (at != text.size()) return std::nullopt;
    return out;
}

std::optional<std::array<unsigned, 8>> ipv6(std::string_view text) {
    std::vector<unsigned> head, tail;
    const size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        if (!ipv6_groups(text, head) || head.size() != 8) return std::nullopt;
    } else {
        // Searching from gap + 1 also rejects ":::".
        if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
        if (!ipv6_groups(text.substr(0, gap), head) || !ipv6_groups(text.substr(gap + 2), tail)) return std::nullopt;
        // The gap must stand for at least one group, so at most seven may be written out.
        if (head.size() + tail.size() > 7) return std::nullopt;
        // For "1::2" the head grows from one group to seven, filled with zeros, and the tail adds
        // the eighth: 1, six zeros, 2.
        head.resize(8 - tail.size(), 0);
        head.insert(head.end(), tail.begin(), tail.end());
    }
    std::array<unsigned, 8> out{};
    std::copy(head.begin(), head.end(), out.begin());
    return out;
}

}  // namespace platform::address
