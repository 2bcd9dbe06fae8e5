#pragma once

// A file one process alone writes while it works on it, by two guards.
// First the system's lock, which it drops when the process dies, so a killed
// job leaves nothing locked: flock() elsewhere; on Windows the handle shares
// reading only, so another process (ffmpeg) may read it but nobody else may
// write, rename or delete it. Then a lock file beside it, made only if it is
// not there, that names the computer, the process and the boot: it also
// works where the system's lock is refused (a network share without its lock
// service) or keeps no one out (two computers on one NFS share). Everything
// this process writes goes through the one handle.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// Stand-ins for file systems whose own lock fails, for tests: refused (as
// flock's ENOLCK) or granted without keeping anyone out.
enum class SystemLock { used, refused, excludes_no_one };

// A lock file is refreshed this often while it is held; one of another
// computer that was not refreshed for kForeignLockLifetime counts as left by
// a crash (one of this computer counts so once its process is gone or the
// system was started again since).
inline constexpr std::chrono::milliseconds kLockHeartbeat{60'000};
inline constexpr std::chrono::minutes kForeignLockLifetime{10};

struct LockOptions {
    SystemLock system = SystemLock::used;
    std::chrono::milliseconds heartbeat = kLockHeartbeat;
};

// The lock file of `path`: its name with the extension ".lock" ("x.lock" for "x.part").
std::filesystem::path lock_file_of(const std::filesystem::path& path);

// Removes a lock file that its owner left behind (a crash); false when it is
// held, or cannot be told. True when there is none.
bool clear_stale_lock(const std::filesystem::path& lock, const LockOptions& options = {});

class LockedFile {
public:
    enum class Open { create, existing };

    // Opens (or creates) the file and takes both guards. nullopt with `held`
    // set when another process, or another LockedFile here, holds it; nullopt
    // with `error` set when it cannot be opened at all, or with
    // std::errc::no_lock_available when the system refuses its lock and no
    // lock file can be made either (a folder where locks do not work).
    static std::optional<LockedFile> open(const std::filesystem::path& path, Open how, bool& held,
                                          std::error_code& error, const LockOptions& options = {});

    LockedFile(LockedFile&& other) noexcept;
    LockedFile& operator=(LockedFile&& other) noexcept;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile();

    const std::filesystem::path& path() const { return _path; }
    std::uint64_t size() const;
    // Reads up to `n` bytes at `offset`; fewer at the end of the file. Not
    // while another thread writes (on Windows reading moves the position).
    std::error_code read(std::uint64_t offset, std::size_t n, std::string& into) const;
    // Appends at the end of the file.
    std::error_code append(std::string_view bytes);
    std::error_code truncate(std::uint64_t size);
    // Waits until the bytes are on the disk.
    std::error_code flush();
    // Deletes the file and lets go of it.
    void remove();

    class LockFile;

private:
#ifdef _WIN32
    using Handle = void*;
    static constexpr Handle kNoHandle = nullptr;
#else
    using Handle = int;
    static constexpr Handle kNoHandle = -1;
#endif
    LockedFile(std::filesystem::path path, Handle handle, std::unique_ptr<LockFile> lock);
    void close();

    std::filesystem::path _path;
    Handle _handle;
    std::unique_ptr<LockFile> _lock;  // the second guard; removed before the first lets go
};

// Whether another process holds the system's lock of an existing file
// (false when the file is missing or free).
bool locked_elsewhere(const std::filesystem::path& path);

// The current boot of the system: what a process killed on its own leaves in
// the page cache survives, a power cut only what was flushed. Empty when the
// system does not say.
std::string boot_id();
// Whether two boot_id() texts name the same boot (Windows gives the boot's
// time, read off two clocks, so it may differ by a few seconds).
bool same_boot(std::string_view a, std::string_view b);

}  // namespace platform
