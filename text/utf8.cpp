/*
 * Decodes, checks, trims and repairs UTF-8 text. The strict rules sit in next_code_point, on which
 * decode_utf8, trim and, by way of decode_utf8, code_points rest. first_invalid_utf8 applies the
 * same rules separately through byte ranges, so a change to one has to be matched in the other.
 * Cutting, repairing and counting UTF-16 units walk the list from code_points, whose views point
 * into the caller's text and must not outlive it.
 */
#include "text/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace text {
namespace {

// Lies far above U+10FFFF, so it cannot collide with a decoded code point, and is_space rejects
// it.
constexpr char32_t INVALID = NOT_UTF8;

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point at the start of s and its length in bytes; INVALID (length 1)
// for anything that is not strict UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
char32_t next_code_point(std::string_view s, size_t& len) {
    // s must not be empty. The cast keeps bytes from 0x80 up from comparing as negative numbers
    // where char is signed.
    const auto b0 = static_cast<unsigned char>(s[0]);
    len = 1;
    if (b0 < 0x80) return b0;
    // C0 and C1 could only begin overlong forms and F5 upwards only values beyond U+10FFFF, so
    // they get length 0, as does a continuation byte in lead position.
    const size_t n = b0 >= 0xC2 && b0 <= 0xDF ? 2 : b0 >= 0xE0 && b0 <= 0xEF ? 3
                     : b0 >= 0xF0 && b0 <= 0xF4 ? 4 : 0;
    if (n == 0 || s.size() < n) return INVALID;
    // Keeps the lead byte's payload bits. For E2 82 AC, n is 3 and the mask 0x0F, so cp goes 0x2,
    // 0x82, 0x20AC.
    char32_t cp = b0 & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (!continuation(b)) return INVALID;
        cp = cp << 6 | (b & 0x3F);
    }
    // Indexed by sequence length: the smallest value that needs that many bytes. E0 80 80 decodes
    // to 0, below 0x800, and is refused as overlong.
    static constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < shortest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return INVALID;
    // Set only on success; after a failure len is still 1.
    len = n;
    return cp;
}

// Expects a valid code point, as range and surrogates are not checked here. U+00FC takes the
// second branch and becomes C3 BC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<std::u32string> decode_utf8(std::string_view s) {
    std::u32string out;
    // A code point takes at least one byte, so the byte count is an upper bound. Empty input gives
    // an empty string, not nullopt.
    out.reserve(s.size());
    while (!s.empty()) {
        size_t len;
        const char32_t cp = next_code_point(s, len);
        if (cp == INVALID) return std::nullopt;
        out.push_back(cp);
        s.remove_prefix(len);
    }
    return out;
}

std::string encode_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

std::string trim(std::string_view s) {
    size_t len;
    while (!s.empty() && is_space(next_code_point(s, len))) s.remove_prefix(len);
    while (!s.empty()) {
        // Walks back over at most three continuation bytes to find where the last character may
        // start.
        size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && continuation(static_cast<unsigned char>(s[start]))) --start;
        const char32_t last = next_code_point(s.substr(start), len);
        // The character must end exactly at the end of the text. For 20 80 the space at 0 has
        // length 1, not 2, so the stray 80 stays and protects the space before it.
        if (start + len != s.size() || !is_space(last)) break;
        s.remove_suffix(len);
    }
    return std::string(s);
}

// Reports where the broken sequence starts, not the byte inside it that fails: 61 C3 28 gives 1.
size_t first_invalid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        // Plain ASCII runs are the bulk of a reply.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            // A set high bit in any of the eight bytes means non-ASCII, whatever the byte order.
            // The code below then finds the exact place, and also handles tails under eight bytes.
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        // The word loop may have consumed the text exactly, and p[i] would then lie past its end.
        if (i >= n) break;
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        // Limits for the second byte only. E0 and F0 raise the lower one to shut out overlong
        // forms, ED lowers the upper one to shut out surrogates, F4 to stay within U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        if (i + len > n) return i;
        if (p[i + 1] < lo || p[i + 1] > hi) return i;
        for (size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return i;
        i += len;
    }
    return std::string_view::npos;
}

std::vector<CodePoint> code_points(std::string_view s) {
    std::vector<CodePoint> out;
    out.reserve(s.size());
    while (!s.empty()) {
        size_t len = 0;
        char32_t cp = NOT_UTF8;
        // Tries growing prefixes until one decodes to a single code point; C3 BC fails at length 1
        // and succeeds at 2.
        for (size_t n = 1; n <= std::min<size_t>(4, s.size()); ++n) {
            const auto decoded = decode_utf8(s.substr(0, n));
            if (decoded && decoded->size() == 1) {
                len = n;
                cp = (*decoded)[0];
                break;
            }
        }
        // No prefix decoded, so one byte is taken as stray and decoding resumes right after it; a
        // lone E2 82 yields two entries.
        if (len == 0) len = 1;
        out.push_back({cp, s.substr(0, len)});
        s.remove_prefix(len);
    }
    return out;
}

std::string cut_code_points(std::string_view text, size_t n) {
    std::string out;
    for (const CodePoint& u : code_points(text)) {
        // Tested before appending, so n = 0 gives an empty string.
        if (n-- == 0) break;
        out.append(u.bytes);
    }
    return out;
}

namespace {

// Windows-1252's letters and signs at 0x80..0x9F; 0xFFFD where it has none.
constexpr char32_t WINDOWS_1252_HIGH[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
};

}  // namespace

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const CodePoint& u : code_points(text)) {
        if (u.cp != NOT_UTF8) {
            out.append(u.bytes);
            continue;
        }
        const auto byte = static_cast<unsigned char>(u.bytes.front());  // a stray byte is 0x80 or above
        // 0x80 picks table entry 0, U+20AC, while 0xFC is taken directly as U+00FC.
        const char32_t cp = byte < 0xA0 ? WINDOWS_1252_HIGH[byte - 0x80] : char32_t{byte};
        out += encode_utf8(std::u32string_view(&cp, 1));
    }
    return out;
}

size_t utf16_length(std::string_view text) {
    size_t n = 0;
    // NOT_UTF8 is itself greater than 0xFFFF and must be ruled out first. U+1F600 counts 2, U+00FC
    // counts 1.
    for (const CodePoint& u : code_points(text)) n += u.cp != NOT_UTF8 && u.cp > 0xFFFF ? 2 : 1;
    return n;
}

}  // namespace text
