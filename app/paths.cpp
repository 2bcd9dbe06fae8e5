/*
 * Derives the installation's folders and files from the location of the running executable. The
 * executable's parent folder goes to for_program_folder, which has root_dir_of find the folder
 * above it by text alone and then appends fixed names. The result is a plain value. init_paths
 * copies it into one process-wide slot that paths() reads, so init_paths has to run before the
 * first paths() call. Only create_download_dir changes anything on disk.
 */
#include "app/paths.h"

#include "text/path.h"

#include <optional>
#include <stdexcept>

#ifdef _WIN32
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // GetFinalPathNameByHandleW needs Vista or later
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <system_error>
#endif

namespace fs = std::filesystem;

namespace app {
namespace {

// The static inside the function is built on first use, so it is ready even for callers that run
// during static initialisation. It stays empty until init_paths fills it, which is how paths()
// detects a call that comes too early.
std::optional<InstallPaths>& current_paths() {
    static std::optional<InstallPaths> paths;
    return paths;
}

bool is_drive(std::string_view s) {
    return s.size() >= 2 && s[1] == ':' &&
           ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

struct Separators {
    PathStyle style;
    // In posix style a backslash is an ordinary character of a file name, so it separates nothing
    // there.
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
    // A run of leading slashes counts as a whole: "//usr" gives 2, a relative path 0.
    if (sep.style == PathStyle::posix) {
        std::size_t n = 0;
        while (n < s.size() && sep(s[n])) ++n;
        return n;
    }
    if (s.size() >= 2 && sep(s[0]) && sep(s[1])) {
        // This test has to come before the plain "\\server\share" case, which would otherwise take
        // "?" for a server name. "\\?\C:\x" gives 4 + 3 = 7.
        if (s.size() >= 4 && (s[2] == '?' || s[2] == '.') && sep(s[3])) {
            const std::string_view rest = s.substr(4);
            if (is_drive(rest)) return 4 + (rest.size() > 2 && sep(rest[2]) ? 3 : 2);
            // The 8 skips "\\?\UNC\"; server and share then belong to the root. In
            // "\\?\UNC\server\share\x" the first call returns 15 and the second 21, which leaves
            // "x" as the rest.
            if (rest.size() >= 4 && (rest[0] == 'U' || rest[0] == 'u') &&
                (rest[1] == 'N' || rest[1] == 'n') && (rest[2] == 'C' || rest[2] == 'c') &&
                sep(rest[3]))
                return sep.past_component(s, sep.past_component(s, 8));
            return sep.past_component(s, 4);
        }
        return sep.past_component(s, sep.past_component(s, 2));
    }
    // "C:\x" gives 3, but "C:x" gives 2, because without the slash the path is relative to the
    // drive's current folder.
    if (is_drive(s)) return s.size() > 2 && sep(s[2]) ? 3 : 2;
    return s.size() >= 1 && sep(s[0]) ? 1 : 0;
}

}  // namespace

std::string root_dir_of(std::string_view base_dir, PathStyle style) {
    const Separators sep{style};
    const std::size_t root = root_length(base_dir, sep);
    std::string_view rest = base_dir.substr(root);
    while (!rest.empty() && sep(rest.back())) rest.remove_suffix(1);
    if (rest.empty()) return std::string(base_dir);  // a root is its own installation root

    // Cuts the last component, then the separators before it. "C:\Apps\bin\" has the root "C:\"
    // and the rest "Apps\bin"; last becomes 5, head "Apps", and the result is "C:\Apps". The root
    // is put back untouched, so "C:\bin" yields "C:\" and keeps its slash.
    std::size_t last = rest.size();
    while (last > 0 && !sep(rest[last - 1])) --last;
    std::string_view head = rest.substr(0, last);
    while (!head.empty() && sep(head.back())) head.remove_suffix(1);
    std::string parent(base_dir.substr(0, root));
    parent += head;
    // A bare relative name such as "bin" has neither root nor head; its parent is the current
    // folder.
    return parent.empty() ? std::string(".") : parent;
}

std::string strip_extended_prefix(std::string_view p) {
    if (p.size() >= 8 && p.substr(0, 4) == "\\\\?\\" && (p[4] == 'U' || p[4] == 'u') &&
        (p[5] == 'N' || p[5] == 'n') && (p[6] == 'C' || p[6] == 'c') && p[7] == '\\')
        return "\\\\" + std::string(p.substr(8));
    // The drive check leaves "\\?\Volume{..}\" paths alone, since they have no shorter form to
    // fall back on.
    if (p.size() >= 6 && p.substr(0, 4) == "\\\\?\\" && is_drive(p.substr(4)))
        return std::string(p.substr(4));
    return std::string(p);
}

InstallPaths InstallPaths::for_program_folder(const fs::path& base_dir) {
    InstallPaths p;
    p.BASE_DIR = base_dir;
    // ROOT_DIR must be set before the lines below, which build on it. The sound file alone sits
    // beside the executable in BASE_DIR.
    p.ROOT_DIR = text::path_from_utf8(root_dir_of(text::path_to_utf8(base_dir), NATIVE_PATH_STYLE));
    p.FFMPEG_DIR = p.ROOT_DIR / "ffmpeg_bin";
    p.FFMPEG_FLAG = p.FFMPEG_DIR / ".ffmpeg_ready";
    p.DEFAULT_DOWNLOAD_DIR = p.ROOT_DIR / "downloads";
    p.CONFIG_FILE = p.ROOT_DIR / "Sendefang-config.ini";
    p.SOUND_FILE = p.BASE_DIR / "fertig.wav";
    return p;
}

InstallPaths InstallPaths::for_running_executable() {
    return for_program_folder(executable_path().parent_path());
}

#ifdef _WIN32
// The handle is opened with access 0, enough to query the name, and with backup semantics, without
// which a folder could not be opened.
fs::path final_path(const fs::path& path) {
    // Links, junctions and short names resolved; the path itself is the fallback.
    const HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return path;
    std::wstring name(MAX_PATH, L'\0');
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    DWORD n = GetFinalPathNameByHandleW(h, name.data(),
                                        static_cast<DWORD>(name.size()), flags);
    // On success n excludes the terminating null, so it is smaller than the buffer; when the
    // buffer is too small, n includes it.
    if (n >= name.size()) {  // too small: n is the size needed
        name.resize(n);
        n = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()),
                                      flags);
    }
    CloseHandle(h);
    // Catches a failed call as well as a name that grew between the two calls.
    if (n == 0 || n >= name.size()) return path;
    name.resize(n);
    return text::path_from_utf8(strip_extended_prefix(text::path_to_utf8(fs::path(name))));
}

fs::path executable_path() {
    std::wstring module(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
        if (n == 0)
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "GetModuleFileNameW");
        // A truncated name fills the buffer and returns its full size, so only a smaller n proves
        // the name complete. Otherwise the buffer doubles, 260 to 520 and so on.
        if (n < module.size()) {
            module.resize(n);
            break;
        }
        module.resize(module.size() * 2);  // truncated
    }
    return final_path(fs::path(module));
}
#elif defined(__linux__)
fs::path executable_path() {
    return fs::read_symlink("/proc/self/exe");
}
#else
#error "executable_path() needs an implementation for this system"
#endif

void init_paths(const InstallPaths& paths) {
    current_paths() = paths;
}

// The reference points into the shared slot, so a later init_paths changes what earlier callers
// see through it.
const InstallPaths& paths() {
    const auto& p = current_paths();
    if (!p) throw std::logic_error("installation paths used before init_paths");
    return *p;
}

void create_download_dir(const InstallPaths& paths) {
    fs::create_directories(paths.DEFAULT_DOWNLOAD_DIR);
}

}  // namespace app
