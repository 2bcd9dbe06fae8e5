#pragma once

// A file one process alone writes while it works on it: an exclusive lock
// that the system drops when the process dies, so a killed job leaves nothing
// locked. flock() elsewhere; on Windows the handle shares reading only, so
// another process (ffmpeg) may read it but nobody else may write, rename or
// delete it. Everything this process writes goes through the one handle.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

class LockedFile {
public:
    enum class Open { create, existing };

    // Opens (or creates) the file and takes its lock. nullopt with `held`
    // set when another process, or another LockedFile here, holds it; nullopt
    // with `error` set when it cannot be opened at all.
    static std::optional<LockedFile> open(const std::filesystem::path& path, Open how, bool& held,
                                          std::error_code& error);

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

private:
#ifdef _WIN32
    using Handle = void*;
#else
    using Handle = int;
#endif
    LockedFile(std::filesystem::path path, Handle handle) : _path(std::move(path)), _handle(handle) {}
    void close();

    std::filesystem::path _path;
    Handle _handle;
};

// Whether another process holds the lock of an existing file (false when
// the file is missing or free).
bool locked_elsewhere(const std::filesystem::path& path);

// The current boot of the system: what a process killed on its own leaves in
// the page cache survives, a power cut only what was flushed. Empty when the
// system does not say.
std::string boot_id();
// Whether two boot_id() texts name the same boot (Windows gives the boot's
// time, read off two clocks, so it may differ by a few seconds).
bool same_boot(std::string_view a, std::string_view b);

}  // namespace platform
