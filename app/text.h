#pragma once

#include <string>
#include <string_view>

namespace app::text {

// White space wherever the program trims a text: the Unicode White_Space
// characters and the information separators U+001C..U+001F.
bool is_space(char32_t c);

// The UTF-8 text without white space at either end. Bytes that are not valid
// UTF-8 count as text, never as white space.
std::string trim(std::string_view utf8);

}  // namespace app::text
