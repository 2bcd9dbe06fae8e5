#include "platform/known_folders.h"

#include "text/path.h"

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // GetFinalPathNameByHandleW needs Vista or later
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <system_error>

namespace fs = std::filesystem;

namespace platform {

fs::path final_path(const fs::path& path) {
    // Links, junctions and short names resolved; the path itself is the fallback.
    const HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return path;
    std::wstring name(MAX_PATH, L'\0');
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    DWORD n = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), flags);
    if (n >= name.size()) {  // too small: n is the size needed
        name.resize(n);
        n = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), flags);
    }
    CloseHandle(h);
    if (n == 0 || n >= name.size()) return path;
    name.resize(n);
    return text::path_from_utf8(strip_extended_prefix(text::path_to_utf8(fs::path(name))));
}

fs::path executable_path() {
    std::wstring module(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
        if (n == 0)
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetModuleFileNameW");
        if (n < module.size()) {
            module.resize(n);
            break;
        }
        module.resize(module.size() * 2);  // truncated
    }
    return final_path(fs::path(module));
}

std::optional<fs::path> user_temp_dir() {
    std::wstring temp(MAX_PATH + 1, L'\0');
    const DWORD n = GetTempPathW(static_cast<DWORD>(temp.size()), temp.data());
    if (n == 0 || n >= temp.size()) return std::nullopt;
    temp.resize(n);
    // The variable may hold short names ("C:\Users\MAXMUS~1\..."), the
    // program's path has the long ones.
    return final_path(fs::path(temp));
}

}  // namespace platform
