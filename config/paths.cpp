/*
 * Works out where the program's folders and files lie, for a portable folder and for an installed
 * program. The portable layout hangs everything on the parent of the program folder, while the
 * installed one takes settings and downloads from the user's folders and the sound from the
 * installation prefix. Reading the process environment is kept in user_folders_of_process; the
 * functions that build the paths only compute from their arguments. Nothing is created on disk
 * until create_download_dir is called.
 */
#include "config/paths.h"

#include "text/path.h"

#include "platform/known_folders.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace config {
namespace {

bool is_drive(std::string_view s) {
    return s.size() >= 2 && s[1] == ':' &&
           ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// In posix style a backslash is an ordinary character of a name; in windows style both slashes
// separate.
struct Separators {
    PathStyle style;
    bool operator()(char c) const { return c == '/' || (style == PathStyle::windows && c == '\\'); }

    std::size_t next(std::string_view s, std::size_t from) const {
        while (from < s.size() && !(*this)(s[from])) ++from;
        return from;
    }
    // Moves past one component and the separator after it, if any.
    std::size_t past_component(std::string_view s, std::size_t from) const {
        const std::size_t end = next(s, from);
        return end < s.size() ? end + 1 : end;
    }
};

// Length of the part of s that no parent lies above: "/", "C:\", "C:",
// "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\", "\\?\Volume{..}\".
std::size_t root_length(std::string_view s, const Separators& sep) {
    if (sep.style == PathStyle::posix) {
        std::size_t n = 0;
        while (n < s.size() && sep(s[n])) ++n;
        return n;
    }
    if (s.size() >= 2 && sep(s[0]) && sep(s[1])) {
        // Must come before the server and share case, which would otherwise take the '?' or '.'
        // for a server name.
        if (s.size() >= 4 && (s[2] == '?' || s[2] == '.') && sep(s[3])) {
            const std::string_view rest = s.substr(4);
            if (is_drive(rest)) return 4 + (rest.size() > 2 && sep(rest[2]) ? 3 : 2);
            if (rest.size() >= 4 && (rest[0] == 'U' || rest[0] == 'u') &&
                (rest[1] == 'N' || rest[1] == 'n') && (rest[2] == 'C' || rest[2] == 'c') &&
                sep(rest[3]))
                return sep.past_component(s, sep.past_component(s, 8));
            return sep.past_component(s, 4);
        }
        // For "\\server\share\dir" the first call returns 9, behind the server, and the second 15,
        // behind the share.
        return sep.past_component(s, sep.past_component(s, 2));
    }
    // "C:\x" has a root of 3, but "C:x" one of 2, since it is relative to the drive's current
    // folder.
    if (is_drive(s)) return s.size() > 2 && sep(s[2]) ? 3 : 2;
    return s.size() >= 1 && sep(s[0]) ? 1 : 0;
}

}  // namespace

// Takes the parent by text alone, without reading the disk or resolving "..". "/opt/app/bin" has
// root "/" and head "opt/app", giving "/opt/app"; a bare "bin" has neither and gives ".". The
// style is a parameter, so both kinds of path can be handled on either platform.
std::string root_dir_of(std::string_view base_dir, PathStyle style) {
    const Separators sep{style};
    const std::size_t root = root_length(base_dir, sep);
    std::string_view rest = base_dir.substr(root);
    while (!rest.empty() && sep(rest.back())) rest.remove_suffix(1);
    if (rest.empty()) return std::string(base_dir);  // a root is its own installation root

    std::size_t last = rest.size();
    while (last > 0 && !sep(rest[last - 1])) --last;
    std::string_view head = rest.substr(0, last);
    while (!head.empty() && sep(head.back())) head.remove_suffix(1);
    std::string parent(base_dir.substr(0, root));
    parent += head;
    return parent.empty() ? std::string(".") : parent;
}

InstallPaths InstallPaths::for_program_folder(const fs::path& base_dir) {
    InstallPaths p;
    p.BASE_DIR = base_dir;
    p.ROOT_DIR = text::path_from_utf8(root_dir_of(text::path_to_utf8(base_dir), NATIVE_PATH_STYLE));
    p.FFMPEG_DIR = p.ROOT_DIR / "ffmpeg_bin";
    p.FFMPEG_FLAG = p.FFMPEG_DIR / ".ffmpeg_ready";
    p.DEFAULT_DOWNLOAD_DIR = p.ROOT_DIR / "downloads";
    p.CONFIG_FILE = p.ROOT_DIR / "Sendefang-config.ini";
    p.SOUND_FILE = p.BASE_DIR / "fertig.wav";
    return p;
}

// Reads only home and xdg_config_home, because user_folders_of_process calls it before user_dirs
// is filled.
fs::path config_home(const UserFolders& user) {
    // A relative value is invalid and ignored, as the XDG base directories say.
    if (!user.xdg_config_home.empty() && user.xdg_config_home.front() == '/')
        return text::path_from_utf8(user.xdg_config_home);
    return user.home / ".config";
}

fs::path music_dir(const UserFolders& user) {
    // Read as GLib and xdg-user-dir read it: the last entry counts, a value
    // that starts neither with $HOME nor with a slash is passed over.
    std::optional<fs::path> found;
    std::istringstream lines(user.user_dirs);
    std::string line;
    constexpr std::string_view KEY = "XDG_MUSIC_DIR";
    while (std::getline(lines, line)) {
        std::string_view p = line;
        const auto skip_blanks = [&p] {
            while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
        };
        skip_blanks();
        if (!p.starts_with(KEY)) continue;
        p.remove_prefix(KEY.size());
        skip_blanks();
        // Also rejects longer names that merely begin with KEY.
        if (p.empty() || p.front() != '=') continue;
        p.remove_prefix(1);
        skip_blanks();
        if (p.empty() || p.front() != '"') continue;
        p.remove_prefix(1);
        bool in_home = false;
        if (p.starts_with("$HOME")) {
            in_home = true;
            p.remove_prefix(5);
            // The slash has to go: appending a path that starts with one would replace the home
            // folder instead of extending it.
            if (!p.empty() && p.front() == '/') p.remove_prefix(1);
            else if (!p.empty() && p.front() != '"') continue;  // "$HOMEX" names no folder
        } else if (p.empty() || p.front() != '/') {
            continue;
        }
        // The last quote on the line closes the value, so an escaped quote inside it does not cut
        // it short.
        const std::size_t end = p.rfind('"');
        if (end == std::string_view::npos) continue;
        p = p.substr(0, end);
        std::string value;
        for (std::size_t i = 0; i < p.size(); ++i) {
            // A backslash stands for the character after it, so \" gives a plain quote.
            if (p[i] == '\\' && i + 1 < p.size()) ++i;
            value += p[i];
        }
        while (value.size() > 1 && value.back() == '/') value.pop_back();
        if (in_home) {
            // A bare "$HOME" or "$HOME/" means the home folder itself; appending an empty path
            // would add a trailing slash.
            found = value.empty() ? user.home : user.home / text::path_from_utf8(value);
        } else {
            found = text::path_from_utf8(value);
        }
    }
    return found ? *found : user.home / "Music";
}

InstallPaths InstallPaths::for_installed_program(const fs::path& base_dir, const UserFolders& user) {
    InstallPaths p;
    p.layout = Layout::installed;
    p.BASE_DIR = base_dir;
    // Here ROOT_DIR is the settings folder and not, as in the portable layout, the parent of the
    // program folder.
    p.ROOT_DIR = config_home(user) / "sendefang";
    p.DEFAULT_DOWNLOAD_DIR = music_dir(user) / "Sendefang";
    p.CONFIG_FILE = p.ROOT_DIR / "Sendefang-config.ini";
    // A program in /usr/bin has the prefix /usr and finds its sound in /usr/share/sendefang.
    const fs::path prefix = text::path_from_utf8(root_dir_of(text::path_to_utf8(base_dir), NATIVE_PATH_STYLE));
    p.SOUND_FILE = prefix / "share" / "sendefang" / "fertig.wav";
    return p;  // no FFmpeg folder: the system's ffmpeg only
}

#ifdef _WIN32
UserFolders user_folders_of_process() {
    throw std::runtime_error("the installed layout is not built for Windows");
}
#else
UserFolders user_folders_of_process() {
    UserFolders user;
    const std::optional<fs::path> home = platform::home_dir();
    // The fallbacks for settings and music both build on the home folder, so there is no sensible
    // result without it.
    if (!home) throw std::runtime_error("no home folder");
    user.home = *home;
    // getenv returns null for an unset variable, which must not be assigned to a string.
    if (const char* config = std::getenv("XDG_CONFIG_HOME")) user.xdg_config_home = config;
    // home and xdg_config_home must be set by now, as config_home reads both. If the file cannot
    // be opened, user_dirs stays empty and music_dir falls back to "Music".
    std::ifstream in(config_home(user) / "user-dirs.dirs", std::ios::binary);
    if (in) user.user_dirs.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return user;
}
#endif

InstallPaths InstallPaths::for_running_executable(Layout layout) {
    const fs::path base_dir = platform::executable_path().parent_path();
    // The user's folders are looked up only for this layout, so a portable program also starts
    // without a home folder and on Windows, where the lookup throws.
    if (layout == Layout::installed) return for_installed_program(base_dir, user_folders_of_process());
    return for_program_folder(base_dir);
}

void create_download_dir(const InstallPaths& paths) {
    // Missing parent folders are created too, and an existing folder is no error; other failures
    // throw.
    fs::create_directories(paths.DEFAULT_DOWNLOAD_DIR);
}

}  // namespace config
