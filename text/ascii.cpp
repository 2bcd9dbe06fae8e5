/*
 * Shifts only ASCII letters in a copy of the text, so bytes of multi-byte UTF-8 characters and the
 * length stay unchanged.
 */
#include "text/ascii.h"

namespace text {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // 'C' (67) becomes 67 - 65 + 97 = 99, 'c'.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    // 'z' (122) becomes 90, 'Z'; '{' (123) stays.
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace text
