#include "platform/locked_file.h"

#include "platform/file_errors.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

namespace fs = std::filesystem;

#ifdef _WIN32

namespace {
std::error_code last_error() { return {errno_of_windows_error(GetLastError()), std::generic_category()}; }
}  // namespace

std::optional<LockedFile> LockedFile::open(const fs::path& path, Open how, bool& held, std::error_code& error) {
    held = false;
    error.clear();
    // Reading is shared (ffmpeg reads the part while it grows); writing,
    // renaming and deleting are not. No DELETE access: every reader would
    // then have to share deleting, which the C library's files do not.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           how == Open::create ? OPEN_ALWAYS : OPEN_EXISTING,
                           FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) held = true;
        else error = {errno_of_windows_error(code), std::generic_category()};
        return std::nullopt;
    }
    return LockedFile(path, h);
}

std::uint64_t LockedFile::size() const {
    LARGE_INTEGER size{};
    return GetFileSizeEx(static_cast<HANDLE>(_handle), &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

std::error_code LockedFile::read(std::uint64_t offset, std::size_t n, std::string& into) const {
    into.assign(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        OVERLAPPED at{};
        const std::uint64_t where = offset + got;
        at.Offset = static_cast<DWORD>(where & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        DWORD read = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - got, 1 << 20));
        if (!ReadFile(static_cast<HANDLE>(_handle), into.data() + got, want, &read, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            into.resize(got);
            return last_error();
        }
        if (read == 0) break;
        got += read;
    }
    into.resize(got);
    return {};
}

std::error_code LockedFile::append(std::string_view bytes) {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(static_cast<HANDLE>(_handle), zero, nullptr, FILE_END)) return last_error();
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        if (!WriteFile(static_cast<HANDLE>(_handle), bytes.data(), want, &written, nullptr)) return last_error();
        bytes.remove_prefix(written);
    }
    return {};
}

std::error_code LockedFile::truncate(std::uint64_t size) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(static_cast<HANDLE>(_handle), at, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(static_cast<HANDLE>(_handle)))
        return last_error();
    return {};
}

std::error_code LockedFile::flush() {
    if (!FlushFileBuffers(static_cast<HANDLE>(_handle))) return last_error();
    return {};
}

void LockedFile::remove() {
    if (!_handle) return;
    close();
    DeleteFileW(_path.c_str());
}

void LockedFile::close() {
    if (_handle) CloseHandle(static_cast<HANDLE>(_handle));
    _handle = nullptr;
}

LockedFile::LockedFile(LockedFile&& other) noexcept : _path(std::move(other._path)), _handle(other._handle) {
    other._handle = nullptr;
}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
    if (this != &other) {
        close();
        _path = std::move(other._path);
        _handle = other._handle;
        other._handle = nullptr;
    }
    return *this;
}

bool locked_elsewhere(const fs::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
    }
    CloseHandle(h);
    return false;
}

std::string boot_id() {
    // The boot's time: now less the time since the boot (sleep included).
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    char id[32];
    std::snprintf(id, sizeof id, "t%lld", static_cast<long long>(now) - static_cast<long long>(GetTickCount64() / 1000));
    return id;
}

#else

std::optional<LockedFile> LockedFile::open(const fs::path& path, Open how, bool& held, std::error_code& error) {
    held = false;
    error.clear();
    // A file deleted by its owner between our open and our lock is no longer
    // the one under the name: try the name again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (how == Open::create ? O_CREAT : 0), 0644);
        if (fd < 0) {
            error = {errno, std::generic_category()};
            return std::nullopt;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            ::close(fd);
            if (code == EWOULDBLOCK) held = true;
            else error = {code, std::generic_category()};
            return std::nullopt;
        }
        struct stat locked {}, named {};
        if (::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino)
            return LockedFile(path, fd);
        ::close(fd);
        if (how == Open::existing) {
            error = std::make_error_code(std::errc::no_such_file_or_directory);
            return std::nullopt;
        }
    }
    error = std::make_error_code(std::errc::device_or_resource_busy);
    return std::nullopt;
}

std::uint64_t LockedFile::size() const {
    struct stat st {};
    return ::fstat(_handle, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::error_code LockedFile::read(std::uint64_t offset, std::size_t n, std::string& into) const {
    into.assign(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(_handle, into.data() + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            into.resize(got);
            return {errno, std::generic_category()};
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    into.resize(got);
    return {};
}

std::error_code LockedFile::append(std::string_view bytes) {
    off_t at = static_cast<off_t>(size());
    while (!bytes.empty()) {
        const ssize_t w = ::pwrite(_handle, bytes.data(), bytes.size(), at);
        if (w < 0) {
            if (errno == EINTR) continue;
            return {errno, std::generic_category()};
        }
        bytes.remove_prefix(static_cast<std::size_t>(w));
        at += w;
    }
    return {};
}

std::error_code LockedFile::truncate(std::uint64_t size) {
    if (::ftruncate(_handle, static_cast<off_t>(size)) != 0) return {errno, std::generic_category()};
    return {};
}

std::error_code LockedFile::flush() {
    if (::fsync(_handle) != 0) return {errno, std::generic_category()};
    return {};
}

void LockedFile::remove() {
    if (_handle < 0) return;
    ::unlink(_path.c_str());
    close();
}

void LockedFile::close() {
    if (_handle >= 0) ::close(_handle);
    _handle = -1;
}

LockedFile::LockedFile(LockedFile&& other) noexcept : _path(std::move(other._path)), _handle(other._handle) {
    other._handle = -1;
}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
    if (this != &other) {
        close();
        _path = std::move(other._path);
        _handle = other._handle;
        other._handle = -1;
    }
    return *this;
}

bool locked_elsewhere(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

std::string boot_id() {
    std::FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re");
    if (!f) return {};
    char text[64] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    std::string id(text, n);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

#endif

LockedFile::~LockedFile() { close(); }

bool same_boot(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return false;
    if (a.starts_with('t') && b.starts_with('t')) {
        const long long x = std::atoll(std::string(a.substr(1)).c_str());
        const long long y = std::atoll(std::string(b.substr(1)).c_str());
        return x - y <= 10 && y - x <= 10;
    }
    return a == b;
}

}  // namespace platform
