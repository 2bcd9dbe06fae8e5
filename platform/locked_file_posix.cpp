// The system's lock elsewhere: flock(); the lock file's owner by its host
// name and the process's start in /proc.
#include "platform/locked_file_internal.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace fs = std::filesystem;

namespace lock_detail {

// The last byte stays zero even if the name is cut short. An empty result makes is_live() go by
// age alone.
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
    // Starts at the parenthesis that ends field 2. Each step goes to the blank before the next
    // field, so after twenty steps it stands before field 22.
    for (int field = 2; field < 22; ++field) {
        at = stat.find(' ', at + 1);
        if (at == std::string::npos) return {};
    }
    const size_t end = stat.find(' ', at + 1);
    return stat.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

bool process_alive(unsigned long long pid, const std::string& start) {
    // kill() takes 0 and negative numbers for process groups, and 2147483648 would turn negative
    // as a pid_t.
    if (pid == 0 || pid > 0x7fffffffull) return false;
    // Signal 0 sends nothing and only asks. EPERM means the process exists but belongs to someone
    // else.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    if (start.empty()) return true;
    const std::string now = process_start(pid);
    // Another start time means the number was given to a new process. If the start cannot be read,
    // the owner counts as alive and its lock is left alone.
    return now.empty() || now == start;
}

std::error_code create_exclusive(const fs::path& path, const std::string& text) {
    // O_EXCL makes the test and the creation one step, so of two processes only one gets the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code ec;
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        ec = {errno != 0 ? errno : EIO, std::generic_category()};
    ::close(fd);
    // A half-written file names no owner and would keep everyone out until it grew old.
    if (ec) ::unlink(path.c_str());
    return ec;
}

// A failure is ignored; the next beat tries again.
void touch(const fs::path& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

// When two processes move the same file, the second gets ENOENT and take_lock_file() starts over.
// rename() replaces a file already called `to`, hence the random suffix there.
std::error_code move_aside(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
    return {};
}

// If the name is taken by now, the moved file is simply dropped. Where the link fails for another
// reason, such as a file system without hard links, rename() does the work and replaces whatever
// has the name.
void put_back(const fs::path& from, const fs::path& to) {
    // A link is made only where no file has the name.
    if (::link(from.c_str(), to.c_str()) != 0 && errno != EEXIST) {
        ::rename(from.c_str(), to.c_str());
        return;
    }
    ::unlink(from.c_str());
}

}  // namespace lock_detail

using lock_detail::second_guard;

namespace {

// What flock() says where the file system has no locks at all.
bool locks_refused(int code) { return code == ENOLCK || code == EOPNOTSUPP || code == ENOTSUP; }

// Returns 0 or an errno value, and does not wait. flock() belongs to the opened file, not to the
// process, so a second LockedFile in this process is refused too.
int system_lock(int fd, SystemLock how) {
    switch (how) {
        case SystemLock::used: return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        case SystemLock::refused: return ENOLCK;
        case SystemLock::excludes_no_one: return 0;
    }
    return 0;
}

}  // namespace

// Opens the file, takes flock(), then the lock file, and last checks that the name still leads to
// the opened file. Each way out before success closes the descriptor, which also drops flock().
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
            // EWOULDBLOCK is the normal answer when someone else has the lock, so it is no error.
            if (code == EWOULDBLOCK) held = true;
            else error = {code, std::generic_category()};
            return std::nullopt;
        }
        std::unique_ptr<LockFile> lock = second_guard(path, options, code != 0, held, error);
        if (!lock) {
            ::close(fd);
            return std::nullopt;
        }
        // Device and inode together identify a file. If the descriptor has inode 7 and the name
        // now leads to inode 9 or to nothing, we hold a lock on a deleted file.
        struct stat locked {}, named {};
        if (::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino)
            return LockedFile(path, fd, std::move(lock));
        lock.reset();
        ::close(fd);
        // The file that was asked for is gone. With create, the next round makes a new one.
        if (how == Open::existing) {
            error = std::make_error_code(std::errc::no_such_file_or_directory);
            return std::nullopt;
        }
    }
    error = std::make_error_code(std::errc::device_or_resource_busy);
    return std::nullopt;
}

// 0 also stands for a size that cannot be told.
std::uint64_t LockedFile::size() const {
    struct stat st {};
    return ::fstat(_handle, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// pread() may give less than asked, so it is repeated until n bytes are there or the file ends:
// 100 bytes at 950 of a 1000-byte file give 50. After an error `into` keeps what was read before
// it.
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

// The end is looked up once and then counted on, which holds because only this handle writes.
// After an error part of the bytes may already be in the file.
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

// The name goes while both guards are still held. A process that opened the file before this finds
// in open() that the name no longer matches.
void LockedFile::remove() {
    if (_handle < 0) return;
    ::unlink(_path.c_str());
    close();
}

// The lock file goes first, while flock() still keeps others out. A second call, or one on a
// moved-from object, does nothing.
void LockedFile::close() {
    _lock.reset();
    if (_handle >= 0) ::close(_handle);
    _handle = -1;
}

bool locked_elsewhere(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Asks by trying: a lock gained here is dropped again by the close. Only flock() counts, not
    // the lock file, and a file system that refuses locks reads as free. A file this process holds
    // itself counts as held.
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
    // The line break at the end must go, as text_of() gives the boot one line of its own.
    std::string id(text, n);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

}  // namespace platform
