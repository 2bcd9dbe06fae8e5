#pragma once

// What subprocess_posix.cpp and subprocess_win.cpp share; not for other callers.

#include <cstddef>
#include <string>
#include <vector>

namespace platform::subprocess::detail {

// How much of the child's error stream is kept: its last 64 KiB.
inline constexpr size_t kErrorKeep = 64 * 1024;
// Appends what the child wrote, dropping the oldest bytes now and then.
void append_error(std::string& out, const char* data, size_t n);
// Cuts the kept text to kErrorKeep bytes once the child has ended.
void trim_error(std::string& out);
// Throws Error for an empty argument vector or an argument with a NUL byte.
void check_args(const std::vector<std::string>& args);

}  // namespace platform::subprocess::detail
