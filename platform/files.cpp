#include "platform/files.h"

#include "platform/file_errors.h"

#include <cerrno>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace platform {

#ifdef _WIN32
namespace {

// _wfopen's "wb" asks for CREATE_ALWAYS, which Windows refuses on an existing
// hidden file unless the call names the same attributes. Opening it as it is
// and cutting it to nothing has no such rule.
File open_for_writing(const std::filesystem::path& path, bool append) {
    HANDLE h = CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errno_of_windows_error(GetLastError());
        return nullptr;
    }
    if (!append && !SetEndOfFile(h)) {
        errno = errno_of_windows_error(GetLastError());
        CloseHandle(h);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | (append ? _O_APPEND : 0));
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    File f(_fdopen(fd, append ? "ab" : "wb"));
    if (!f) _close(fd);
    return f;
}

}  // namespace
#endif

File open_file(const std::filesystem::path& path, FileMode mode) {
#ifdef _WIN32
    File f = mode == FileMode::read ? File(::_wfopen(path.c_str(), L"rb"))
                                    : open_for_writing(path, mode == FileMode::append);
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

std::error_code flush_to_disk(const std::filesystem::path& path) {
#ifdef _WIN32
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {static_cast<int>(GetLastError()), std::system_category()};
    std::error_code ec;
    if (!FlushFileBuffers(h)) ec = {static_cast<int>(GetLastError()), std::system_category()};
    CloseHandle(h);
    return ec;
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code ec;
    if (::fsync(fd) != 0) ec = {errno, std::generic_category()};
    ::close(fd);
    return ec;
#endif
}

std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    return ec;
}

}  // namespace platform
