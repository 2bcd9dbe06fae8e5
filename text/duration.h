#pragma once

#include <string>

namespace text {

// "m:ss" or "h:mm:ss"; empty for 0 (and for values no clock can show).
std::string fmt_duration(double secs);

}  // namespace text
