#include "platform/files.h"

#include "platform/file_errors.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

namespace {

// Windows' numbers for the faults worth waiting out.
constexpr unsigned long kAccessDenied = 5;      // ERROR_ACCESS_DENIED
constexpr unsigned long kSharingViolation = 32;  // ERROR_SHARING_VIOLATION
constexpr unsigned long kLockViolation = 33;     // ERROR_LOCK_VIOLATION

// About two seconds in all: a scanner or a sync client lets go of a new file
// within that, a program that keeps it open does not.
constexpr std::chrono::milliseconds kRenamePauses[] = {std::chrono::milliseconds(50),  std::chrono::milliseconds(100),
                                                       std::chrono::milliseconds(200), std::chrono::milliseconds(300),
                                                       std::chrono::milliseconds(400), std::chrono::milliseconds(450),
                                                       std::chrono::milliseconds(500)};

#ifdef _WIN32
// Whether another handle keeps the file open without letting it be deleted,
// which is what makes MoveFileExW refuse to replace it.
bool held_open(const std::filesystem::path& path) {
    HANDLE h = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(h);
    return false;
}

HANDLE handle_of(std::FILE* f) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))); }
#endif

std::error_code last_errno(int fallback = EIO) { return {errno != 0 ? errno : fallback, std::generic_category()}; }

// The stream's bytes on the disk.
std::error_code sync_stream(std::FILE* f) {
    if (std::fflush(f) != 0) return last_errno();
#ifdef _WIN32
    if (!FlushFileBuffers(handle_of(f))) return {static_cast<int>(GetLastError()), std::system_category()};
#else
    if (::fsync(::fileno(f)) != 0) return last_errno();
#endif
    return {};
}


}  // namespace

unsigned long retry_while_held(const std::function<unsigned long()>& attempt, const std::function<bool()>& target_held,
                               const Pause& pause) {
    auto held = [&](unsigned long error) {
        return error == kSharingViolation || error == kLockViolation || (error == kAccessDenied && target_held());
    };
    unsigned long error = attempt();
    for (const std::chrono::milliseconds wait : kRenamePauses) {
        if (error == 0 || !held(error)) return error;
        pause(wait);
        error = attempt();
    }
    // Told as what it is: "access denied" would send the user to the permissions.
    if (error == kAccessDenied && target_held()) return kSharingViolation;
    return error;
}

std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef _WIN32
    const unsigned long error = retry_while_held(
        [&]() -> unsigned long {
            return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                       ? 0
                       : GetLastError();
        },
        [&] { return held_open(to); }, [](std::chrono::milliseconds ms) { Sleep(static_cast<DWORD>(ms.count())); });
    if (error != 0) return {static_cast<int>(error), std::system_category()};
    return {};
#else
    if (::rename(from.c_str(), to.c_str()) != 0) return last_errno();
    return {};
#endif
}

std::error_code rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::error_code exists = std::make_error_code(std::errc::file_exists);
#ifdef _WIN32
    const unsigned long error = retry_while_held(
        [&]() -> unsigned long { return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : GetLastError(); },
        [&] { return held_open(to); }, [](std::chrono::milliseconds ms) { Sleep(static_cast<DWORD>(ms.count())); });
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return exists;
    if (error != 0) return {static_cast<int>(error), std::system_category()};
    return {};
#else
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) return exists;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return last_errno();
    // The file system cannot rename without replacing: a second name cannot replace either.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {};
    }
    if (errno == EEXIST) return exists;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EXDEV && errno != EMLINK) return last_errno();
    // Neither: look first. Another program may still take the name in between.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return exists;
    if (::rename(from.c_str(), to.c_str()) != 0) return last_errno();
    return {};
#endif
}

NameCase name_case(const std::filesystem::path& folder) {
#ifdef _WIN32
    (void)folder;
    return NameCase::folded;
#else
    static std::atomic<unsigned> count{0};
    // Letters in both cases, and a name no other program makes; it is not one of the parts' names.
    const std::string name = ".sendefang-case-" + std::to_string(::getpid()) + "-" + std::to_string(++count) + "-aZ";
    std::string swapped = name;
    for (char& c : swapped) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::filesystem::path probe = folder / name;
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return NameCase::exact;
    struct stat made {}, other {};
    const bool folded = ::fstat(fd, &made) == 0 && ::stat((folder / swapped).c_str(), &other) == 0 &&
                        made.st_dev == other.st_dev && made.st_ino == other.st_ino;
    ::close(fd);
    ::unlink(probe.c_str());
    return folded ? NameCase::folded : NameCase::exact;
#endif
}

std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view bytes, bool hidden) {
    // One name for the new file: a crash leaves at most this one, which the next write takes over.
    std::filesystem::path temp = path;
    temp += ".new";
    std::error_code ec;
    {
        errno = 0;
        File f = open_file(temp, FileMode::write);
        if (!f) return last_errno();
        errno = 0;
        if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) ec = last_errno();
        if (!ec) ec = sync_stream(f.get());
        errno = 0;
        if (std::fclose(f.release()) != 0 && !ec) ec = last_errno();
    }
    if (!ec) {
        if (hidden) hide_file(temp);
        ec = rename_file(temp, path);
    }
    if (ec) {
        remove_quietly(temp);
        return ec;
    }
#ifndef _WIN32
    // The new name itself on the disk too.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#endif
    return {};
}

}  // namespace platform
