#include "platform/files.h"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace platform {

File open_file(const std::filesystem::path& path, FileMode mode) {
#ifdef _WIN32
    File f(::_wfopen(path.c_str(), mode == FileMode::read ? L"rb" : mode == FileMode::write ? L"wb" : L"ab"));
#else
    File f(std::fopen(path.c_str(), mode == FileMode::read ? "rbe" : mode == FileMode::write ? "wbe" : "abe"));
#endif
    if (f && mode != FileMode::read) std::setvbuf(f.get(), nullptr, _IONBF, 0);
    return f;
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

void hide_file(const std::filesystem::path& path) {
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(path.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN);
#else
    (void)path;
#endif
}

}  // namespace platform
