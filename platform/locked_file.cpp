#include "platform/locked_file.h"

#include "platform/file_errors.h"
#include "platform/files.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#ifdef _WIN32
#include "platform/utf16.h"

#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- the lock file, the second guard

namespace {

// Who holds a lock file: the computer by its name, the process by its number
// and start (so that a number used again is not taken for the old process),
// and the boot of the system.
struct Owner {
    std::string host;
    unsigned long long pid = 0;
    std::string start;
    std::string boot;
};

#ifdef _WIN32

std::string host_name() {
    wchar_t name[256];
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    return utf16::narrow(std::wstring_view(name, size));
}

unsigned long long own_pid() { return GetCurrentProcessId(); }

std::string start_of(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return {};
    return std::to_string((static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
}

std::string process_start(unsigned long long pid) {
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
    bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    if (alive && !start.empty()) {
        const std::string now = start_of(h);
        alive = now.empty() || now == start;
    }
    CloseHandle(h);
    return alive;
}

std::error_code windows_error() { return {errno_of_windows_error(GetLastError()), std::generic_category()}; }

std::error_code create_exclusive(const fs::path& path, const std::string& text) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return windows_error();
    DWORD written = 0;
    std::error_code ec;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written != text.size())
        ec = windows_error();
    CloseHandle(h);
    if (ec) DeleteFileW(path.c_str());
    return ec;
}

void touch(const fs::path& path) {
    HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    SetFileTime(h, nullptr, nullptr, &now);
    CloseHandle(h);
}

std::error_code move_aside(const fs::path& from, const fs::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return windows_error();
    return {};
}

// Back under its name unless another file has it by now.
void put_back(const fs::path& from, const fs::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), 0)) DeleteFileW(from.c_str());
}

#else

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

unsigned long long own_pid() { return static_cast<unsigned long long>(::getpid()); }

// The process's start in clock ticks since the boot (the 22nd field of its stat).
std::string process_start(unsigned long long pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (!f) return {};
    char text[1024] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    const std::string stat(text, n);
    // The command's name comes in parentheses and may hold blanks itself.
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return {};
    for (int field = 2; field < 22; ++field) {
        at = stat.find(' ', at + 1);
        if (at == std::string::npos) return {};
    }
    const size_t end = stat.find(' ', at + 1);
    return stat.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

bool process_alive(unsigned long long pid, const std::string& start) {
    if (pid == 0 || pid > 0x7fffffffull) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    if (start.empty()) return true;
    const std::string now = process_start(pid);
    return now.empty() || now == start;
}

std::error_code create_exclusive(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code ec;
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        ec = {errno != 0 ? errno : EIO, std::generic_category()};
    ::close(fd);
    if (ec) ::unlink(path.c_str());
    return ec;
}

void touch(const fs::path& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

std::error_code move_aside(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
    return {};
}

void put_back(const fs::path& from, const fs::path& to) {
    // A link is made only where no file has the name.
    if (::link(from.c_str(), to.c_str()) != 0 && errno != EEXIST) {
        ::rename(from.c_str(), to.c_str());
        return;
    }
    ::unlink(from.c_str());
}

#endif

const Owner& me() {
    static const Owner owner{host_name(), own_pid(), process_start(own_pid()), boot_id()};
    return owner;
}

std::string text_of(const Owner& owner) {
    return "sendefang-lock 1\nhost " + owner.host + "\npid " + std::to_string(owner.pid) + "\nstart " + owner.start +
           "\nboot " + owner.boot + "\n";
}

std::optional<Owner> owner_of(const std::string& text) {
    size_t at = 0;
    auto line = [&](std::string_view key) -> std::optional<std::string> {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) return std::nullopt;
        const std::string_view l = std::string_view(text).substr(at, end - at);
        at = end + 1;
        if (!l.starts_with(key)) return std::nullopt;
        return std::string(l.substr(key.size()));
    };
    if (line("sendefang-lock 1") != "") return std::nullopt;
    const auto host = line("host "), pid = line("pid "), start = line("start "), boot = line("boot ");
    if (!host || !pid || !start || !boot || pid->empty() || pid->size() > 19 ||
        pid->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return Owner{*host, std::stoull(*pid), *start, *boot};
}

// The lock file's text and time; an error when it is missing (ENOENT) or no file.
std::error_code read_lock(const fs::path& path, std::string& text, fs::file_time_type& time) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status))
        return ec && ec != std::errc::no_such_file_or_directory ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
    if (!fs::is_regular_file(status))
        return std::make_error_code(fs::is_directory(status) ? std::errc::is_a_directory : std::errc::invalid_argument);
    time = fs::last_write_time(path, ec);
    if (ec) return ec;
    errno = 0;
    const File f = open_file(path, FileMode::read);
    if (!f) return {errno != 0 ? errno : EIO, std::generic_category()};
    text.assign(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), f.get()));
    if (std::ferror(f.get())) return {EIO, std::generic_category()};
    return {};
}

// Whether the lock file still guards a window at work.
bool is_live(const std::string& text, fs::file_time_type time) {
    const bool fresh = fs::file_time_type::clock::now() - time < kForeignLockLifetime;
    const std::optional<Owner> owner = owner_of(text);
    // Half written, or of another computer: only its age tells.
    if (!owner || owner->host.empty() || owner->host != me().host) return fresh;
    if (!owner->boot.empty() && !me().boot.empty() && !same_boot(owner->boot, me().boot)) return false;
    return process_alive(owner->pid, owner->start);
}

std::string random_suffix() {
    std::random_device random;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
    return suffix;
}

enum class Taken { yes, held, failed };

Taken take_lock_file(const fs::path& lock, const std::string& text, std::error_code& error) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::error_code ec = create_exclusive(lock, text);
        if (!ec) return Taken::yes;
        // (Windows refuses a folder of that name as access denied.)
        std::error_code exists_ec;
        if (ec != std::errc::file_exists && !fs::exists(fs::symlink_status(lock, exists_ec))) {
            error = ec;
            return Taken::failed;
        }
        std::string seen;
        fs::file_time_type time;
        ec = read_lock(lock, seen, time);
        if (ec == std::errc::no_such_file_or_directory) continue;
        if (ec) {
            error = ec;
            return Taken::failed;
        }
        if (is_live(seen, time)) return Taken::held;
        // Left by a crash. Moved aside first under a name of its own, so that
        // of two windows that found it only one removes it, and one made
        // meanwhile by a third goes back.
        fs::path aside = lock;
        aside += random_suffix();
        ec = move_aside(lock, aside);
        if (ec == std::errc::no_such_file_or_directory) continue;
        if (ec) {
            error = ec;
            return Taken::failed;
        }
        std::string moved;
        fs::file_time_type moved_time;
        if (!read_lock(aside, moved, moved_time) && (moved != seen || moved_time != time)) {
            put_back(aside, lock);
            return Taken::held;
        }
        remove_quietly(aside);
    }
    error = std::make_error_code(std::errc::device_or_resource_busy);
    return Taken::failed;
}

bool still_ours(const fs::path& lock, const std::string& text) {
    std::string now;
    fs::file_time_type time;
    return !read_lock(lock, now, time) && now == text;
}

}  // namespace

// Held while this exists, its time refreshed on a thread of its own.
class LockedFile::LockFile {
public:
    LockFile(fs::path path, std::string text, std::chrono::milliseconds heartbeat)
        : _path(std::move(path)), _text(std::move(text)), _thread([this, heartbeat] { beat(heartbeat); }) {}
    ~LockFile() {
        {
            std::lock_guard lock(_mutex);
            _stop = true;
        }
        _wake.notify_all();
        _thread.join();
        // Taken for stale by another window meanwhile, it is that window's now.
        if (still_ours(_path, _text)) remove_quietly(_path);
    }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

private:
    void beat(std::chrono::milliseconds heartbeat) {
        std::unique_lock lock(_mutex);
        while (!_wake.wait_for(lock, heartbeat, [this] { return _stop; })) {
            if (still_ours(_path, _text)) touch(_path);
        }
    }

    fs::path _path;
    std::string _text;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stop = false;
    std::thread _thread;
};

namespace {

// The second guard: made, held by another window, or failed with `error`.
// Where the system refused its lock as well, a failure that is none of the
// common faults (no space, no permission …) is that locks do not work here.
std::unique_ptr<LockedFile::LockFile> second_guard(const fs::path& path, const LockOptions& options,
                                                   bool system_refused, bool& held, std::error_code& error) {
    const fs::path lock = lock_file_of(path);
    const std::string text = text_of(me());
    switch (take_lock_file(lock, text, error)) {
        case Taken::yes: return std::make_unique<LockedFile::LockFile>(lock, text, options.heartbeat);
        case Taken::held: held = true; break;
        case Taken::failed:
            if (system_refused && file_fault(error) == FileFault::other)
                error = std::make_error_code(std::errc::no_lock_available);
            break;
    }
    return nullptr;
}

}  // namespace

fs::path lock_file_of(const fs::path& path) {
    fs::path lock = path;
    lock.replace_extension(".lock");
    return lock;
}

bool clear_stale_lock(const fs::path& lock, const LockOptions& options) {
    std::error_code error;
    const std::string text = text_of(me());
    if (take_lock_file(lock, text, error) != Taken::yes) return false;
    LockedFile::LockFile taken(lock, text, options.heartbeat);
    return true;
}

LockedFile::LockedFile(fs::path path, Handle handle, std::unique_ptr<LockFile> lock)
    : _path(std::move(path)), _handle(handle), _lock(std::move(lock)) {}

// ---------------------------------------------------------------- the file and the system's lock

#ifdef _WIN32

namespace {
std::error_code last_error() { return {errno_of_windows_error(GetLastError()), std::generic_category()}; }
}  // namespace

std::optional<LockedFile> LockedFile::open(const fs::path& path, Open how, bool& held, std::error_code& error,
                                           const LockOptions& options) {
    held = false;
    error.clear();
    // Reading is shared (ffmpeg reads the part while it grows); writing,
    // renaming and deleting are not. No DELETE access: every reader would
    // then have to share deleting, which the C library's files do not.
    const DWORD share = options.system == SystemLock::used ? FILE_SHARE_READ
                                                           : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                           how == Open::create ? OPEN_ALWAYS : OPEN_EXISTING,
                           FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) held = true;
        else error = {errno_of_windows_error(code), std::generic_category()};
        return std::nullopt;
    }
    std::unique_ptr<LockFile> lock = second_guard(path, options, options.system == SystemLock::refused, held, error);
    if (!lock) {
        CloseHandle(h);
        return std::nullopt;
    }
    return LockedFile(path, h, std::move(lock));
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
    // The lock file goes last: until the part is gone, it is this window's.
    CloseHandle(static_cast<HANDLE>(_handle));
    _handle = nullptr;
    DeleteFileW(_path.c_str());
    _lock.reset();
}

void LockedFile::close() {
    _lock.reset();
    if (_handle) CloseHandle(static_cast<HANDLE>(_handle));
    _handle = nullptr;
}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : _path(std::move(other._path)), _handle(other._handle), _lock(std::move(other._lock)) {
    other._handle = nullptr;
}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
    if (this != &other) {
        close();
        _path = std::move(other._path);
        _handle = other._handle;
        _lock = std::move(other._lock);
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

namespace {

// What flock() says where the file system has no locks at all.
bool locks_refused(int code) { return code == ENOLCK || code == EOPNOTSUPP || code == ENOTSUP; }

int system_lock(int fd, SystemLock how) {
    switch (how) {
        case SystemLock::used: return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        case SystemLock::refused: return ENOLCK;
        case SystemLock::excludes_no_one: return 0;
    }
    return 0;
}

}  // namespace

std::optional<LockedFile> LockedFile::open(const fs::path& path, Open how, bool& held, std::error_code& error,
                                           const LockOptions& options) {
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
        // Where the system has no locks, the lock file alone guards the file.
        const int code = system_lock(fd, options.system);
        if (code != 0 && !locks_refused(code)) {
            ::close(fd);
            if (code == EWOULDBLOCK) held = true;
            else error = {code, std::generic_category()};
            return std::nullopt;
        }
        std::unique_ptr<LockFile> lock = second_guard(path, options, code != 0, held, error);
        if (!lock) {
            ::close(fd);
            return std::nullopt;
        }
        struct stat locked {}, named {};
        if (::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino)
            return LockedFile(path, fd, std::move(lock));
        lock.reset();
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
    _lock.reset();
    if (_handle >= 0) ::close(_handle);
    _handle = -1;
}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : _path(std::move(other._path)), _handle(other._handle), _lock(std::move(other._lock)) {
    other._handle = -1;
}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
    if (this != &other) {
        close();
        _path = std::move(other._path);
        _handle = other._handle;
        _lock = std::move(other._lock);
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
