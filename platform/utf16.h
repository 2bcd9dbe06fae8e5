#pragma once

// UTF-8, the program's text, and UTF-16, the text of the Windows API: every
// conversion between the two goes through here.

#ifdef _WIN32

#include <optional>
#include <string>
#include <string_view>

namespace platform::utf16 {

// nullopt for text that is not strict UTF-8: the system would otherwise put
// replacement characters in, and a name or an argument would silently differ.
std::optional<std::wstring> widen(std::string_view utf8);
// An unpaired surrogate becomes U+FFFD, so the result is always UTF-8.
std::string narrow(std::wstring_view utf16);

}  // namespace platform::utf16

#endif
