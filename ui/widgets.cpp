/*
 * Creates and colours widgets for the window's rows and answers two questions about keyboard
 * focus. Nothing is kept here between calls: each new widget belongs to the parent window passed
 * in, which deletes it, so callers must not.
 */
#include "ui/widgets.h"

#include "ui/native_style.h"
#include "ui/palette.h"

#include <wx/choice.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace ui {
namespace {

// A band takes the focus only through its controls: a wxPanel with nothing
// focusable inside would otherwise become a Tab stop of its own.
class Band : public wxPanel {
public:
    explicit Band(wxWindow* parent) : wxPanel(parent) { m_container.DisableSelfFocus(); }
};

}  // namespace

long icon_style(download::BoxIcon icon) {
    switch (icon) {
        case download::BoxIcon::information: return wxICON_INFORMATION;
        case download::BoxIcon::warning: return wxICON_WARNING;
        case download::BoxIcon::error: break;
    }
    // Reached by error through its break, and by a value outside the enumerators.
    return wxICON_ERROR;
}

wxPanel* band(wxPanel* root, wxSizer* column, const char* colour) {
    auto* b = new Band(root);
    b->SetBackgroundColour(wxColour(colour));
    b->SetSizer(new wxBoxSizer(wxHORIZONTAL));
    column->Add(b, 0, wxEXPAND);
    return b;
}

wxStaticText* label(wxWindow* parent, const wxString& text) {
    auto* l = new wxStaticText(parent, wxID_ANY, text);
    l->SetForegroundColour(wxColour(palette::SUBTEXT));
    return l;
}

void style_field(wxWindow* field) {
    field->SetBackgroundColour(wxColour(palette::ITEM_BG));
    field->SetForegroundColour(wxColour(palette::TEXT));
    if (auto* choice = dynamic_cast<wxChoice*>(field))
        colour_choice_button(choice, wxColour(palette::ITEM_BG), wxColour(palette::TEXT));
}

bool holds_focus(const wxWindow* window) {
    // Climbs from the focused window through its parents; with no focus the loop never runs and
    // the answer is false.
    for (const wxWindow* w = wxWindow::FindFocus(); w; w = w->GetParent())
        if (w == window) return true;
    return false;
}

bool keeps_page_keys(const wxWindow* focus) {
    // wxTextEntry is not a wxWindow, so this casts across to the other base of controls such as
    // wxTextCtrl. A null focus fails each cast and gives false.
    return dynamic_cast<const wxTextEntry*>(focus) || dynamic_cast<const wxSpinCtrl*>(focus) ||
           dynamic_cast<const wxSpinCtrlDouble*>(focus) || dynamic_cast<const wxChoice*>(focus);
}

}  // namespace ui
