/*
 * Finds the running program's own path through /proc, and the user's home folder from HOME or else
 * the password database. home_dir() accepts absolute paths only.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace fs = std::filesystem;

namespace platform {

#if defined(__linux__)
fs::path executable_path() {
    return fs::read_symlink("/proc/self/exe");
}
#else
#error "executable_path() needs an implementation for this system"
#endif

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home);
    // As GLib does when HOME is unset: the password database.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() gives -1 when it sets no limit. The strings of entry lie in this buffer, so pw_dir
    // is copied into a path before it goes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result || !result->pw_dir ||
        result->pw_dir[0] != '/')
        return std::nullopt;
    return fs::path(result->pw_dir);
}

}  // namespace platform
