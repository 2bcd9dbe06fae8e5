#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace app {

// Where the portable installation keeps its files; fixed once per run.
struct InstallPaths {
    std::filesystem::path BASE_DIR;              // folder of the running executable
    std::filesystem::path ROOT_DIR;              // its parent (BASE_DIR itself at a root)
    std::filesystem::path FFMPEG_DIR;
    std::filesystem::path FFMPEG_FLAG;
    std::filesystem::path DEFAULT_DOWNLOAD_DIR;
    std::filesystem::path CONFIG_FILE;
    std::filesystem::path SOUND_FILE;

    static InstallPaths for_program_folder(const std::filesystem::path& base_dir);

    // for_program_folder(executable_path().parent_path()); throws like executable_path.
    static InstallPaths for_running_executable();
};

// The running executable's real location, links resolved.
// Throws std::filesystem::filesystem_error / std::system_error when the
// system cannot tell.
std::filesystem::path executable_path();

#ifdef _WIN32
// The path as the file system names it: links, junctions and short names
// ("MAXMUS~1") resolved, without "\\?\"; the path itself when that fails.
std::filesystem::path final_path(const std::filesystem::path& path);
#endif

// Set once at start (tests point it at a temporary installation).
void init_paths(const InstallPaths& paths);
// Throws std::logic_error before init_paths was called.
const InstallPaths& paths();

// Start-up: creates DEFAULT_DOWNLOAD_DIR with any missing parents; an existing
// folder is fine. Throws std::filesystem::filesystem_error when the folder
// cannot be created (no permission, a file in its way, ...).
void create_download_dir(const InstallPaths& paths);

// The rules below work on path text so both forms can be checked on any system.
enum class PathStyle { posix, windows };
#ifdef _WIN32
inline constexpr PathStyle NATIVE_PATH_STYLE = PathStyle::windows;
#else
inline constexpr PathStyle NATIVE_PATH_STYLE = PathStyle::posix;
#endif

// The installation root of a program folder: its parent, or the folder itself
// when it is a root ("/", "C:\", "\\server\share\", "\\?\C:\", ...).
std::string root_dir_of(std::string_view base_dir, PathStyle style);

// "\\?\C:\x" -> "C:\x" and "\\?\UNC\server\share\x" -> "\\server\share\x";
// any other text is returned unchanged.
std::string strip_extended_prefix(std::string_view windows_path);

}  // namespace app
