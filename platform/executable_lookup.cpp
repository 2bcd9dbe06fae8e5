#include "platform/executable_lookup.h"

#include "platform/environment.h"
#include "text/ascii.h"
#include "text/path.h"

#include <algorithm>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view DEFAULT_PATHEXT = ".COM;.EXE;.BAT;.CMD;.VBS;.JS;.WS;.MSC";

std::vector<std::string_view> split(std::string_view list, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t end = list.find(separator, start);
        parts.push_back(list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// The key under which a Windows folder counts as "the same folder":
// letter case and trailing separators do not matter.
std::string windows_folder_key(const fs::path& folder) {
    std::string key = text::path_to_utf8(folder);
    std::replace(key.begin(), key.end(), '\\', '/');
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return text::ascii_lower(key);
}

bool is_regular(const fs::path& file) {
    std::error_code ec;
    return fs::is_regular_file(file, ec);  // follows links, as the loader does
}

bool is_executable_file(const fs::path& file) {
    if (!is_regular(file)) return false;
#ifdef _WIN32
    std::error_code ec;
    const auto perms = fs::status(file, ec).permissions();
    return !ec && (perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none;
#else
    return ::access(file.c_str(), X_OK) == 0;
#endif
}

// A name with a separator is a path, not something to look up.
bool is_plain_name(std::string_view name, bool windows) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('/') != std::string_view::npos) return false;
    if (windows && (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos)) return false;
    return true;
}

// Folders of a PATH text, relative ones taken against the current folder.
// Empty entries are skipped rather than read as the current folder: an
// accidental "::" must not make the lookup run whatever lies in the current folder.
std::vector<fs::path> path_folders(std::string_view path, const SearchEnvironment& env) {
    std::vector<fs::path> folders;
    for (std::string_view entry : split(path, env.windows ? ';' : ':')) {
        if (env.windows && entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') {
            entry = entry.substr(1, entry.size() - 2);
        }
        if (entry.empty()) continue;
        fs::path folder = text::path_from_utf8(entry);
        if (folder.is_relative() && !env.current_dir.empty()) folder = env.current_dir / folder;
        folders.push_back(std::move(folder));
    }
    return folders;
}

std::optional<fs::path> find_posix(std::string_view name, const SearchEnvironment& env) {
    if (!env.path) return std::nullopt;
    const fs::path file_name = text::path_from_utf8(name);
    for (const fs::path& folder : path_folders(*env.path, env)) {
        fs::path candidate = folder / file_name;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> windows_extensions(const std::optional<std::string>& pathext) {
    std::vector<std::string> extensions;
    if (pathext) {
        for (std::string_view ext : split(*pathext, ';')) {
            if (!ext.empty()) extensions.emplace_back(ext);
        }
    }
    // A PATHEXT that lists nothing is treated like an absent one.
    if (extensions.empty()) {
        for (std::string_view ext : split(DEFAULT_PATHEXT, ';')) extensions.emplace_back(ext);
    }
    return extensions;
}

std::optional<fs::path> find_windows(std::string_view name, const SearchEnvironment& env) {
    // An empty or absent PATH finds nothing, not even in the current folder.
    if (!env.path || env.path->empty()) return std::nullopt;

    std::vector<fs::path> folders;
    if (env.search_current_dir && !env.current_dir.empty()) folders.push_back(env.current_dir);
    for (fs::path& folder : path_folders(*env.path, env)) folders.push_back(std::move(folder));

    std::vector<std::string> extensions = windows_extensions(env.pathext);
    if (env.programs_only)
        std::erase_if(extensions, [](const std::string& ext) {
            const std::string lower = text::ascii_lower(ext);
            return lower != ".exe" && lower != ".com";
        });
    // A name that already ends in one of the extensions is also tried as it is, first.
    const std::string lower_name = text::ascii_lower(name);
    const bool has_listed_extension = std::any_of(extensions.begin(), extensions.end(), [&](const std::string& ext) {
        const std::string lower_ext = text::ascii_lower(ext);
        return lower_name.size() > lower_ext.size() && lower_name.ends_with(lower_ext);
    });

    std::vector<std::string> seen;
    for (const fs::path& folder : folders) {
        std::string key = windows_folder_key(folder);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));

        if (has_listed_extension) {
            fs::path candidate = folder / text::path_from_utf8(name);
            if (is_regular(candidate)) return candidate;
        }
        for (const std::string& ext : extensions) {
            fs::path candidate = folder / text::path_from_utf8(std::string(name) + ext);
            if (is_regular(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_executable(std::string_view name, const SearchEnvironment& env) {
    if (!is_plain_name(name, env.windows)) return std::nullopt;
    return env.windows ? find_windows(name, env) : find_posix(name, env);
}

SearchEnvironment process_search_environment() {
    SearchEnvironment env;
    env.path = get_environment("PATH");
    std::error_code ec;
    env.current_dir = fs::current_path(ec);
    if (ec) env.current_dir.clear();
#ifdef _WIN32
    env.windows = true;
    env.pathext = get_environment("PATHEXT");
    // The system's own answer, which honours NoDefaultCurrentDirectoryInExePath.
    env.search_current_dir = NeedCurrentDirectoryForExePathW(L"ffmpeg") != FALSE;
#else
    env.windows = false;
    env.search_current_dir = false;
#endif
    return env;
}

std::optional<fs::path> find_executable(std::string_view name) {
    return find_executable(name, process_search_environment());
}

}  // namespace platform
