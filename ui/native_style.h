#pragma once

class wxChoice;
class wxColour;
class wxWindow;

namespace ui {

// Gives a choice control's button the colours of the other fields. wx colours
// only the text area of a GTK combo box; its button keeps the theme's light face.
void colour_choice_button(wxChoice* choice, const wxColour& background, const wxColour& text);

// The innermost control in top that has the keyboard focus, or null. On GTK the
// focus can sit on a widget wx does not know (a combo box's own button), where
// wxWindow::FindFocus() gives null; the toolkit's focus widget is asked then.
wxWindow* focused_control(wxWindow* top);

}  // namespace ui
