#pragma once

// The dark theme's building blocks of the main window's bands.

#include "download/job.h"

#include <wx/string.h>

class wxPanel;
class wxSizer;
class wxStaticText;
class wxWindow;

namespace ui {

// The message box style of a download report's icon.
long icon_style(download::BoxIcon icon);
// A full-width band of `colour` in `column`, with a horizontal row inside.
wxPanel* band(wxPanel* root, wxSizer* column, const char* colour);
// A caption or plain label in SUBTEXT.
wxStaticText* label(wxWindow* parent, const wxString& text);
// Colours an input field (a choice's button too) like the other fields.
void style_field(wxWindow* field);

// The focus is on `window` or inside it (the generic list focuses a child).
bool holds_focus(const wxWindow* window);
// Page keys belong to controls that use them themselves.
bool keeps_page_keys(const wxWindow* focus);

}  // namespace ui
