#pragma once

// What files.cpp shares with its system's half (files_posix.cpp,
// files_win.cpp); not for other callers.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace platform::files_detail {

// A file open for writing: its descriptor, or on Windows its HANDLE as a number.
using Native = std::intptr_t;
// No file (-1 is INVALID_HANDLE_VALUE too).
inline constexpr Native kNoFile = -1;

// Opens `path` to write, made new where `exclusive` (failing when the name is
// taken, a link as well), else made or cut to nothing. `permissions` are the
// mode bits of a new file, less the umask (none on Windows).
Native create_for_writing(const std::filesystem::path& path, bool exclusive, unsigned permissions,
                          std::error_code& error);
std::error_code write_all(Native file, std::string_view bytes);
// Waits until the file's bytes are on the disk.
std::error_code sync(Native file);
std::error_code close(Native file);
// The folder's entries on the disk, so that a new name survives a power cut
// (Windows does so with the rename).
void sync_folder(const std::filesystem::path& folder);

}  // namespace platform::files_detail
