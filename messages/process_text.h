#pragma once

// The German words for a child process that could not be started
// (platform::subprocess::Error), with the program and the system's own text.

#include "platform/subprocess.h"

#include <string>

namespace messages {

// "/usr/bin/ffmpeg konnte nicht gestartet werden: No such file or directory".
std::string process_text(const platform::subprocess::Error& error);

}  // namespace messages
