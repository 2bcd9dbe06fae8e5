#pragma once

class wxStaticText;
class wxWindow;

namespace ui {

// Tells screen readers that caption names control. Windows takes the name from
// the static text created just before the control, so create the caption first;
// GTK is told here (wx 3.2 has no wxAccessible there).
void name_by_caption(wxWindow* control, wxStaticText* caption);

}  // namespace ui
