// The system's lock on Windows: a handle that shares reading only; the lock
// file's owner by its computer name and process times.
#include "platform/locked_file_internal.h"

#include "platform/file_errors.h"
#include "platform/utf16.h"

#include <algorithm>
#include <cstdio>

#include <windows.h>

namespace platform {

namespace fs = std::filesystem;

namespace {

// As an errno value in the generic category, the error can be compared with std::errc as
// take_lock_file() does. Call it before any other system call that may replace the last error.
std::error_code last_error() { return {errno_of_windows_error(GetLastError()), std::generic_category()}; }

std::string start_of(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return {};
    // Two 32-bit halves make one number: high 1 and low 5 give 4294967301.
    return std::to_string((static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
}

}  // namespace

namespace lock_detail {

std::string host_name() {
    wchar_t name[256];
    // Goes in as the room in the buffer and comes back as the length without the closing zero.
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    return utf16::narrow(std::wstring_view(name, size));
}

unsigned long long own_pid() { return GetCurrentProcessId(); }

std::string process_start(unsigned long long pid) {
    // GetCurrentProcess() gives a pseudo handle that needs no closing, unlike the one from
    // OpenProcess() below.
    if (pid == own_pid()) return start_of(GetCurrentProcess());
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return {};
    std::string start = start_of(h);
    CloseHandle(h);
    return start;
}

bool process_alive(unsigned long long pid, const std::string& start) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // One we may not look at is there all the same.
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    // A process that has ended can still be opened while someone keeps a handle to it, so being
    // able to open it is not enough.
    bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    if (alive && !start.empty()) {
        const std::string now = start_of(h);
        // A different start means the number was used again; one that cannot be read leaves the
        // owner counted as alive.
        alive = now.empty() || now == start;
    }
    CloseHandle(h);
    return alive;
}

std::error_code create_exclusive(const fs::path& path, const std::string& text) {
    // CREATE_NEW fails when the name exists, so the test and the creation are one step. Others may
    // read or move the file while it is written, but not write to it.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    DWORD written = 0;
    std::error_code ec;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written != text.size())
        ec = last_error();
    CloseHandle(h);
    // Without this a half-written file would name no owner and block the others until its age ran
    // out.
    if (ec) DeleteFileW(path.c_str());
    return ec;
}

void touch(const fs::path& path) {
    // Asks for the attributes alone and shares everything, so a refresh gets in the way of no one
    // who reads or moves the file.
    HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // Only the last write time is set, the one read_lock() looks at.
    SetFileTime(h, nullptr, nullptr, &now);
    CloseHandle(h);
}

std::error_code move_aside(const fs::path& from, const fs::path& to) {
    // Without flags the move neither replaces an existing file nor copies to another volume.
    if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return last_error();
    return {};
}

void put_back(const fs::path& from, const fs::path& to) {
    // The move fails if another window has made its own lock file by now; that one stays and the
    // moved one is dropped.
    if (!MoveFileExW(from.c_str(), to.c_str(), 0)) DeleteFileW(from.c_str());
}

}  // namespace lock_detail

using lock_detail::second_guard;

// The handle is the first guard from the moment it is opened. While it does not share deleting,
// nobody can put another file under the name, so no check of the name is needed after the second
// guard.
std::optional<LockedFile> LockedFile::open(const fs::path& path, Open how, bool& held, std::error_code& error,
                                           const LockOptions& options) {
    held = false;
    error.clear();
    // Reading is shared (ffmpeg reads the part while it grows); writing,
    // renaming and deleting are not. No DELETE access: every reader would
    // then have to share deleting, which the C library's files do not.
    const DWORD share = options.system == SystemLock::used ? FILE_SHARE_READ
                                                           : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // OPEN_ALWAYS creates a missing file but does not empty an existing one, so bytes from an
    // earlier run stay.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                           how == Open::create ? OPEN_ALWAYS : OPEN_EXISTING,
                           FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // Another handle that conflicts with ours means the file is in use, which is reported as
        // held and not as an error.
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) held = true;
        else error = {errno_of_windows_error(code), std::generic_category()};
        return std::nullopt;
    }
    // On failure second_guard() has already set held or error, so only the handle is left to
    // close.
    std::unique_ptr<LockFile> lock = second_guard(path, options, options.system == SystemLock::refused, held, error);
    if (!lock) {
        CloseHandle(h);
        return std::nullopt;
    }
    return LockedFile(path, h, std::move(lock));
}

// 0 also stands for a size that cannot be told.
std::uint64_t LockedFile::size() const {
    LARGE_INTEGER size{};
    return GetFileSizeEx(static_cast<HANDLE>(_handle), &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

std::error_code LockedFile::read(std::uint64_t offset, std::size_t n, std::string& into) const {
    into.assign(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        // The offset travels with each call in two halves: 0x100000005 becomes Offset 5 and
        // OffsetHigh 1.
        OVERLAPPED at{};
        const std::uint64_t where = offset + got;
        at.Offset = static_cast<DWORD>(where & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        DWORD read = 0;
        // ReadFile() takes a 32-bit count, so a long read goes in pieces of at most 1 MiB.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - got, 1 << 20));
        if (!ReadFile(static_cast<HANDLE>(_handle), into.data() + got, want, &read, &at)) {
            // Reading at or past the end with an explicit offset is reported as an error, but here
            // it only means that there is no more.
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
    // Sought anew for each append, since read() and truncate() move the position. The writes that
    // follow then carry on from there by themselves.
    if (!SetFilePointerEx(static_cast<HANDLE>(_handle), zero, nullptr, FILE_END)) return last_error();
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        if (!WriteFile(static_cast<HANDLE>(_handle), bytes.data(), want, &written, nullptr)) return last_error();
        // Only what was really written is dropped, so a short write goes on with the rest. After
        // an error part of the bytes may be in the file.
        bytes.remove_prefix(written);
    }
    return {};
}

std::error_code LockedFile::truncate(std::uint64_t size) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile() cuts or extends the file at the current position, so the position must be set
    // first.
    if (!SetFilePointerEx(static_cast<HANDLE>(_handle), at, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(static_cast<HANDLE>(_handle)))
        return last_error();
    return {};
}

std::error_code LockedFile::flush() {
    if (!FlushFileBuffers(static_cast<HANDLE>(_handle))) return last_error();
    return {};
}

// The handle must be closed before the deletion, as it does not share deleting and would block
// even our own.
void LockedFile::remove() {
    if (!_handle) return;
    // The lock file goes last: until the part is gone, it is this window's.
    CloseHandle(static_cast<HANDLE>(_handle));
    _handle = nullptr;
    DeleteFileW(_path.c_str());
    _lock.reset();
}

// The other way round from remove(): the file stays, so the lock file goes while the handle still
// keeps others out. Calling it again does nothing.
void LockedFile::close() {
    _lock.reset();
    if (_handle) CloseHandle(static_cast<HANDLE>(_handle));
    _handle = nullptr;
}

// Tries to open the file the way an owner does. Any handle that writes, or that does not share
// writing, makes this fail with a sharing error; other failures, such as a missing file, count as
// not held.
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
    // At 1700000000 seconds with 5000999 ms since the boot this gives "t1699995000". The leading t
    // tells same_boot() to compare the numbers with some leeway, as rounding two clocks to seconds
    // can shift the result.
    std::snprintf(id, sizeof id, "t%lld", static_cast<long long>(now) - static_cast<long long>(GetTickCount64() / 1000));
    return id;
}

}  // namespace platform
