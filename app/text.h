#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app::text {

// White space wherever the program trims a text: the Unicode White_Space
// characters and the information separators U+001C..U+001F.
bool is_space(char32_t c);

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF)
// to code points and back; nullopt for text that is not UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view utf8);
std::string encode_utf8(std::u32string_view text);

// The UTF-8 text without white space at either end. Bytes that are not valid
// UTF-8 count as text, never as white space.
std::string trim(std::string_view utf8);

}  // namespace app::text
