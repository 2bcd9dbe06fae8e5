// Files by path elsewhere: descriptors opened with O_CLOEXEC, renameat2 for a
// rename that must not replace, fsync for the disk.
#include "platform/files.h"

#include "platform/files_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// An errno of 0 would make an error_code that reads as success, so the fallback takes its place.
std::error_code last_errno(int fallback = EIO) { return {errno != 0 ? errno : fallback, std::generic_category()}; }

}  // namespace

File open_file(const std::filesystem::path& path, FileMode mode) {
    // The "e" in each mode is glibc's O_CLOEXEC, which keeps the descriptor from a program started
    // by exec.
    File f(std::fopen(path.c_str(), mode == FileMode::read ? "rbe" : mode == FileMode::write ? "wbe" : "abe"));
    if (f && mode != FileMode::read) std::setvbuf(f.get(), nullptr, _IONBF, 0);
    return f;
}

void hide_file(const std::filesystem::path&) {}

std::error_code flush_to_disk(const std::filesystem::path& path) {
    // fsync works on the file, not on what this descriptor wrote, so opening it for reading is
    // enough.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code ec;
    if (::fsync(fd) != 0) ec = {errno, std::generic_category()};
    ::close(fd);
    return ec;
}

std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_errno();
    return {};
}

std::error_code rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::error_code exists = std::make_error_code(std::errc::file_exists);
    // Three ways are tried in turn, the strictest first: a rename that refuses to replace, a hard
    // link, then a look followed by a plain rename.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) return exists;
    // These three numbers say the call or its flag is not supported here; another error concerns
    // the files themselves and would not be cured by the next way.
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
    // lstat rather than stat, so that a link leading nowhere counts as a taken name too; stat
    // would miss it and the rename would replace it.
    if (::lstat(to.c_str(), &st) == 0) return exists;
    if (::rename(from.c_str(), to.c_str()) != 0) return last_errno();
    return {};
}

NameCase name_case(const std::filesystem::path& folder) {
    // The process number keeps running programs apart and the atomic count keeps threads and
    // repeated calls apart.
    static std::atomic<unsigned> count{0};
    // Letters in both cases, and a name no other program makes; it is not one of the parts' names.
    const std::string name = ".sendefang-case-" + std::to_string(::getpid()) + "-" + std::to_string(++count) + "-aZ";
    std::string swapped = name;
    // Digits, dots and dashes stay: ".sendefang-case-12-1-aZ" becomes ".SENDEFANG-CASE-12-1-Az".
    for (char& c : swapped) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::filesystem::path probe = folder / name;
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return NameCase::exact;
    struct stat made {}, other {};
    // That the swapped name exists is not enough, as it could be another file; equal device and
    // inode numbers show that both names reach the probe.
    const bool folded = ::fstat(fd, &made) == 0 && ::stat((folder / swapped).c_str(), &other) == 0 &&
                        made.st_dev == other.st_dev && made.st_ino == other.st_ino;
    ::close(fd);
    ::unlink(probe.c_str());
    return folded ? NameCase::folded : NameCase::exact;
}

namespace files_detail {

Native create_for_writing(const std::filesystem::path& path, bool exclusive, unsigned permissions,
                          std::error_code& error) {
    // O_EXCL makes no file through a link either.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC),
                          static_cast<mode_t>(permissions));
    if (fd < 0) error = last_errno();
    return fd < 0 ? kNoFile : fd;
}

std::error_code write_all(Native file, std::string_view bytes) {
    while (!bytes.empty()) {
        // A write that returns 0 sets no errno; clearing it first makes last_errno report EIO
        // instead of a number left by an earlier call.
        errno = 0;
        const ssize_t n = ::write(static_cast<int>(file), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return last_errno();
        // write may take only part: if 4 of 10 bytes went out, the next round sends the remaining
        // 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::error_code sync(Native file) {
    if (::fsync(static_cast<int>(file)) != 0) return last_errno();
    return {};
}

std::error_code close(Native file) {
    if (::close(static_cast<int>(file)) != 0) return last_errno();
    return {};
}

void sync_folder(const std::filesystem::path& folder) {
    // Failures are ignored here, because the rename has already happened and commit could not take
    // it back.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace files_detail

}  // namespace platform
