#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace config {

// The portable installation keeps everything in and beside its own folder
// (dist/, Windows). An installed program (a Debian package under /usr) cannot
// write there: its setting and downloads go to the user's folders, and it runs
// the system's ffmpeg. The build picks one (SENDEFANG_LAYOUT).
enum class Layout { portable, installed };

// The layout this build was configured with (layout.cpp).
Layout built_layout();

// The user's folders as an installed program finds them.
struct UserFolders {
    std::filesystem::path home;
    std::string xdg_config_home;  // the variable's value; empty when unset
    std::string user_dirs;        // the text of user-dirs.dirs; empty when there is none
};

// Where the program keeps its files; fixed once per run and handed to
// whatever needs them.
struct InstallPaths {
    Layout layout = Layout::portable;
    std::filesystem::path BASE_DIR;              // folder of the running executable
    std::filesystem::path ROOT_DIR;              // its parent (BASE_DIR itself at a root); installed: the config folder
    std::filesystem::path FFMPEG_DIR;            // installed: none (the system's ffmpeg only)
    std::filesystem::path FFMPEG_FLAG;
    std::filesystem::path DEFAULT_DOWNLOAD_DIR;
    std::filesystem::path CONFIG_FILE;
    std::filesystem::path SOUND_FILE;

    static InstallPaths for_program_folder(const std::filesystem::path& base_dir);

    // The installed layout for a program in base_dir (<prefix>/bin): the
    // chime in <prefix>/share/sendefang, the settings file in the config
    // folder's sendefang/, the downloads in the music folder's Sendefang/.
    static InstallPaths for_installed_program(const std::filesystem::path& base_dir, const UserFolders& user);

    // The layout's paths for the running executable; throws like
    // platform::executable_path, and for the installed layout when there is no home.
    static InstallPaths for_running_executable(Layout layout);
};

// $XDG_CONFIG_HOME when it is an absolute path, else home/.config.
std::filesystem::path config_home(const UserFolders& user);

// The music folder as xdg-user-dir MUSIC names it from user-dirs.dirs
// (XDG_MUSIC_DIR="$HOME/Musik" or an absolute path; "$HOME/" itself means the
// home folder); home/Music when the file names none.
std::filesystem::path music_dir(const UserFolders& user);

// The running user's: $HOME (or the password database's entry),
// $XDG_CONFIG_HOME and <config home>/user-dirs.dirs. Throws
// std::runtime_error when no home folder is known.
UserFolders user_folders_of_process();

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

}  // namespace config
