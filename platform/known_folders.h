#pragma once

// Where the system keeps what the program asks about: its own executable,
// the user's home and, on Windows, the user's temporary folder as the shell
// names it. Each system's calls are in a file of its own
// (known_folders_posix.cpp, known_folders_win.cpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The running executable's real location, links resolved.
// Throws std::filesystem::filesystem_error / std::system_error when the
// system cannot tell.
std::filesystem::path executable_path();

#ifdef _WIN32
// The path as the file system names it: links, junctions and short names
// ("MAXMUS~1") resolved, without "\\?\"; the path itself when that fails.
std::filesystem::path final_path(const std::filesystem::path& path);

// The user's temporary folder (GetTempPathW), long names, links resolved;
// none when the system gives none.
std::optional<std::filesystem::path> user_temp_dir();
#else
// $HOME when it is an absolute path, else the password database's entry for
// the user (as GLib finds it); none when neither names one.
std::optional<std::filesystem::path> home_dir();
#endif

// "\\?\C:\x" -> "C:\x" and "\\?\UNC\server\share\x" -> "\\server\share\x";
// any other text is returned unchanged. Text only, so it is tested everywhere.
std::string strip_extended_prefix(std::string_view windows_path);

}  // namespace platform
