#pragma once

// Paths and the UTF-8 texts the program keeps them as (settings, messages,
// archive entries). On Windows the conversion goes through UTF-16; elsewhere
// a path's bytes are taken as they are.

#include <filesystem>
#include <string>
#include <string_view>

namespace text {

std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace text
