#pragma once

// Failed file operations told apart where the user can act on them; the
// words for the user are made in messages/file_text.h.

#include <string_view>
#include <system_error>

namespace platform {

// What went wrong, told apart where the user can act on it.
enum class FileFault { other, no_space, permission, read_only, name_too_long, quota, in_use };

// The C library's number for a Windows error of a file operation, so that
// its fault and text are told as the C library's.
int errno_of_windows_error(unsigned long error);

// `ec` as the C library (generic category, errno) or the system reports it
// (system category: errno elsewhere, a Windows error number when `windows`).
FileFault file_fault(const std::error_code& ec, bool windows);
FileFault file_fault(const std::error_code& ec);  // the running system's rules

// The fault a line of another program's (ffmpeg's) error output names when
// it ends in one of the C library's texts for a common fault
// ("file:/tmp/a.out: No space left on device"); FileFault::other for any other line.
FileFault error_line_fault(std::string_view line);

}  // namespace platform
