#pragma once

// German texts for failed file operations, as curl_errors.h has them for
// transfers. The system's own text follows in parentheses.

#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// What went wrong, told apart where the user can act on it.
enum class FileFault { other, no_space, permission, read_only, name_too_long, quota, in_use };

// The C library's number for a Windows error of a file operation, so that
// errno_text() tells it.
int errno_of_windows_error(unsigned long error);

// `ec` as the C library (generic category, errno) or the system reports it
// (system category: errno elsewhere, a Windows error number when `windows`).
FileFault file_fault(const std::error_code& ec, bool windows);
FileFault file_fault(const std::error_code& ec);  // the running system's rules

// "Auf dem Laufwerk ist kein Platz mehr"; empty for FileFault::other.
std::string_view fault_sentence(FileFault fault);

// "Auf dem Laufwerk ist kein Platz mehr (No space left on device)"; a fault
// that is none of the common ones gets a general German sentence before the
// system's text.
std::string file_error_text(const std::error_code& ec);

// The same for errno as the C library left it.
std::string errno_text(int error);

// A line of another program's (ffmpeg's) error output that ends in one of the
// C library's texts for a common fault: the German sentence, the line in
// parentheses. Other lines come back unchanged.
std::string explain_error_line(std::string_view line);
// The fault such a line names; FileFault::other for any other line.
FileFault error_line_fault(std::string_view line);

}  // namespace platform
