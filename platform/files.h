#pragma once

// Files by path on every system: wide names on Windows, no descriptor left
// to a child elsewhere, the hidden attribute Windows needs for a name that
// starts with a dot, renames that tell the system's real reason, files
// replaced whole, and locks that die with the process.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace platform {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

enum class FileMode { read, write, append };

// Binary; a file opened to write is unbuffered, so what is written is
// readable at once. Write and append also open a hidden file (Windows
// refuses to recreate one under the C library's own rules). Empty when it
// cannot be opened (errno says why).
File open_file(const std::filesystem::path& path, FileMode mode);

void remove_quietly(const std::filesystem::path& path);

// Elsewhere the leading dot of the name hides the file.
void hide_file(const std::filesystem::path& path);

// Waits until the file's bytes are on the disk, so that a power cut after a
// rename cannot leave the new name on an empty file.
std::error_code flush_to_disk(const std::filesystem::path& path);

// Gives `from` the name `to`, replacing a file there. On Windows MoveFileExW
// (the system's own reason, through the table of Windows errors), trying again
// for about two seconds while another program holds either file.
std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `bytes` to a new file beside `path`, flushes it to the disk and
// renames it over `path`, so a crash leaves either the old or the new file whole.
std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view bytes, bool hidden);

// The rule rename_file follows on Windows, apart from the system so that it is
// tested everywhere. `attempt` returns a Windows error number (0: done). A
// sharing or lock violation, or "access denied" while `target_held` says
// another program has the target open, is tried again after a pause, until
// the pauses reach about two seconds. Returns the last attempt's number; an
// "access denied" for a held target comes back as the sharing violation it is.
using Pause = std::function<void(std::chrono::milliseconds)>;
unsigned long retry_while_held(const std::function<unsigned long()>& attempt, const std::function<bool()>& target_held,
                               const Pause& pause);

// An exclusive lock held as long as the object lives, dropped by the system
// when the process dies. On POSIX flock(LOCK_EX|LOCK_NB) (plus the fd kept open,
// O_CLOEXEC); on Windows the file opened with share mode FILE_SHARE_READ only
// (no write or delete sharing). try_lock returns nullopt when another process
// (or another FileLock in this process) holds it; the file is created if missing.
//
// The lock is the file held open to read and write, and its owner writes
// through it: on Windows no other handle, not even one of this process, may
// write, rename or remove the file while it is locked (elsewhere the lock
// binds only those who ask for it). Anyone may read it meanwhile, as ffmpeg
// reads a part being written. Release the lock before renaming or removing
// the file. The file is not inherited by child processes.
class FileLock {
public:
    static std::optional<FileLock> try_lock(const std::filesystem::path& path);
    // The same; `why` tells the failure: held by another (a code whose
    // file_fault() is FileFault::in_use) or the file could not be opened.
    static std::optional<FileLock> try_lock(const std::filesystem::path& path, std::error_code& why);

    FileLock(FileLock&& other) noexcept : file_(std::move(other.file_)) {}
    FileLock& operator=(FileLock&& other) noexcept {
        file_ = std::move(other.file_);
        return *this;
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() = default;

    // The locked file, binary and unbuffered, to read and write; it starts at
    // offset 0. As with any stream opened to update, seek between reading and
    // writing. Closed by the lock, never by the caller.
    std::FILE* file() const { return file_.get(); }

    // Its size now; nullopt when the system cannot tell (errno says why).
    std::optional<std::uint64_t> size() const;
    // Writes `bytes` at the end of the file; false with errno set when they
    // do not all fit.
    bool append(std::string_view bytes);
    // Cuts the file to `length` bytes (0: empty, to start over) and moves to its end.
    std::error_code truncate(std::uint64_t length);
    // Waits until the written bytes are on the disk.
    std::error_code flush_to_disk();

private:
    explicit FileLock(File file) : file_(std::move(file)) {}
    File file_;
};

}  // namespace platform
