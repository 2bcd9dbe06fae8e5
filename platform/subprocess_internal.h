#pragma once

// What subprocess_posix.cpp and subprocess_win.cpp share; not for other callers.

#include "platform/subprocess.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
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

// The system's side of a running child: its process and the parent's ends of
// its pipes. Process (subprocess.cpp) keeps the rest.
struct Child;
struct ChildDeleter {
    void operator()(Child* child) const;
};
using ChildPtr = std::unique_ptr<Child, ChildDeleter>;

// Starts the child; throws Error when it cannot be started.
ChildPtr start(const std::filesystem::path& program, const std::vector<std::string>& args, const Options& options);
// Writes all of `data` to the child's input; false once it no longer reads it.
bool write_input(Child& child, std::string_view data);
void close_input(Child& child);
// Reads what the child writes to its error stream; 0 at the stream's end.
size_t read_errors(Child& child, char* buffer, size_t size);
// Waits for the child to end: its exit code, 128 + the signal's number when a signal ended it.
int wait_for_exit(Child& child);
void kill(Child& child);

}  // namespace platform::subprocess::detail
