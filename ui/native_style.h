#pragma once

class wxChoice;
class wxColour;

namespace ui {

// Gives a choice control's button the colours of the other fields. wx colours
// only the text area of a GTK combo box; its button keeps the theme's light face.
void colour_choice_button(wxChoice* choice, const wxColour& background, const wxColour& text);

}  // namespace ui
