#pragma once

// Letter case of the ASCII letters only: names of headers, keys, file
// extensions and devices, where other letters must stay as they are.

#include <string>
#include <string_view>

namespace text {

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace text
