/*
 * Trims white space from both ends of UTF-8 text without ever splitting a character. trim cuts one
 * candidate sequence at a time, decode_one checks it strictly, and is_space judges the code point.
 * Malformed bytes decode to INVALID, which is no white space, so trimming stops at them.
 */
#include "app/text.h"

namespace app::text {
namespace {

constexpr char32_t INVALID = 0xFFFFFFFF;

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point of the well-formed sequence s, or INVALID.
char32_t decode_one(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    const size_t len = b0 < 0x80 ? 1 : b0 >= 0xC2 && b0 <= 0xDF ? 2 : b0 >= 0xE0 && b0 <= 0xEF ? 3
                                   : b0 >= 0xF0 && b0 <= 0xF4   ? 4 : 0;
    if (len == 0 || s.size() != len) return INVALID;
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2
    // 80 89 starts as 2, becomes 0x80 and ends as U+2009.
    char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (!continuation(b)) return INVALID;
        cp = cp << 6 | (b & 0x3F);
    }
    static constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms: E0 80 A0 decodes to 0x20, below the 0x800 minimum for three bytes,
    // and so does not pass as a space.
    if (cp < shortest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return INVALID;
    return cp;
}

size_t sequence_length(unsigned char b0) {
    return b0 < 0xC0 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
}

}  // namespace

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim(std::string_view s) {
    while (!s.empty()) {
        // The clamp keeps a sequence cut off by the end of the text within bounds; decode_one then
        // refuses it for its length.
        const size_t len = std::min(sequence_length(static_cast<unsigned char>(s[0])), s.size());
        if (!is_space(decode_one(s.substr(0, len)))) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        // Steps back over at most three continuation bytes to a possible lead byte. A stray one
        // after a space gives a two-byte slice that decode_one refuses, so both bytes stay.
        size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && continuation(static_cast<unsigned char>(s[start]))) --start;
        if (!is_space(decode_one(s.substr(start)))) break;
        s.remove_suffix(s.size() - start);
    }
    return std::string(s);
}

}  // namespace app::text
