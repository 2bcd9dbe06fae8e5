/*
 * Turns UTF-8 text into filesystem paths and back; Windows goes through char8_t strings, since
 * plain char would be read in the system's code page.
 */
#include "text/path.h"

namespace text {

namespace fs = std::filesystem;

fs::path path_from_utf8(std::string_view text) {
#ifdef _WIN32
    return fs::path(std::u8string(text.begin(), text.end()));
#else
    return fs::path(std::string(text));
#endif
}

std::string path_to_utf8(const fs::path& path) {
#ifdef _WIN32
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
#else
    return path.string();
#endif
}

}  // namespace text
