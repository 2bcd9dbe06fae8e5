#pragma once

// The process's own environment variables, as UTF-8 text. On Windows these go
// through the wide-character environment, so the programs the process starts
// see every change.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The variable's value; nullopt when it is not set.
std::optional<std::string> get_environment(std::string_view name);

// Sets the variable for this process and the programs it starts.
// Throws std::system_error when the system refuses.
void set_environment(std::string_view name, std::string_view value);

// Removes the variable; one that is not set is fine.
void unset_environment(std::string_view name);

// ';' on Windows, ':' elsewhere.
#ifdef _WIN32
inline constexpr char PATH_LIST_SEPARATOR = ';';
#else
inline constexpr char PATH_LIST_SEPARATOR = ':';
#endif

}  // namespace platform
