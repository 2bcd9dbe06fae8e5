#pragma once

#include <string>
#include <wx/string.h>

namespace ui {

// Texts outside the window are UTF-8.
inline wxString utf8(const std::string& s) { return wxString::FromUTF8(s.data(), s.size()); }

}  // namespace ui
