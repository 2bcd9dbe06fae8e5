#pragma once

// The German words for failed file operations (platform::FileFault). The
// system's own text follows in parentheses.

#include "platform/file_errors.h"

#include <string>
#include <string_view>
#include <system_error>

namespace messages {

// "Auf dem Laufwerk ist kein Platz mehr"; empty for FileFault::other.
std::string_view fault_sentence(platform::FileFault fault);

// "Auf dem Laufwerk ist kein Platz mehr (No space left on device)"; a fault
// that is none of the common ones gets a general German sentence before the
// system's text.
std::string file_error_text(const std::error_code& ec);

// The same for errno as the C library left it.
std::string errno_text(int error);

// A line of another program's (ffmpeg's) error output that ends in one of the
// C library's texts for a common fault (platform::error_line_fault): the
// German sentence, the line in parentheses. Other lines come back unchanged.
std::string explain_error_line(std::string_view line);

}  // namespace messages
