#pragma once

// Finding a program on the search path the way the platform's command
// interpreter does. The rules are one pure function of the environment, so
// the Windows rules are tested on every platform.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct SearchEnvironment {
    std::optional<std::string> path;     // PATH (UTF-8); nullopt: not set
    std::optional<std::string> pathext;  // PATHEXT (UTF-8); nullopt: not set
    std::filesystem::path current_dir;
    // Windows: current folder first (unless search_current_dir is false),
    // then each PATH folder once, each PATHEXT extension in order, ';' as separator.
    // Otherwise: each PATH folder in order, an executable regular file, ':' as separator.
    bool windows = false;
    bool search_current_dir = true;
    // Windows: only names that start without a command interpreter (the .COM
    // and .EXE of PATHEXT); an ffmpeg.cmd or .bat wrapper is passed over.
    bool programs_only = false;
};

// The first match, or nullopt.
std::optional<std::filesystem::path> find_executable(std::string_view name, const SearchEnvironment& env);

// The running process's environment and rules.
SearchEnvironment process_search_environment();

// Shorthand: find_executable(name, process_search_environment()).
std::optional<std::filesystem::path> find_executable(std::string_view name);

}  // namespace platform
