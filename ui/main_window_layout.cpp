// The main window's layout, band by band from top to bottom, and its keys.
#include "ui/main_window.h"

#include "config/settings.h"
#include "ui/accessibility.h"
#include "ui/centred_text.h"
#include "ui/native_style.h"
#include "ui/palette.h"
#include "ui/utf8.h"
#include "ui/widgets.h"

#include <wx/accel.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace ui {

namespace {

// The folder field shows this many characters at least ("x" is about as wide
// as a path's average character): "C:\Users\…\Musik\ARD Audiothek\Hörspiele".
constexpr int FOLDER_CHARS = 72;

}  // namespace

// Each builder creates its controls as children of root and appends to column, so the order of
// these calls is the order on screen and also the Tab order. The control pointers are null until
// their builder has run; _install_keys reads dl_btn and therefore has to come after this method.
void Sendefang::_build_ui() {
    auto* root = _root = new wxPanel(this);
    root->SetBackgroundColour(wxColour(palette::BG));
    auto* column = new wxBoxSizer(wxVERTICAL);
    _build_header(root, column);
    _build_search_bar(root, column);
    _build_status_bar(root, column);
    _build_list(root, column);
    _build_paging_bar(root, column);
    column->Add(new wxStaticLine(root, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL),
                0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(10));
    _build_browser_bar(root, column);
    _build_options_bar(root, column);
    _build_folder_bar(root, column);
    _build_action_bar(root, column);
    // From here root owns column and deletes it with itself; the builders only borrow the pointer.
    root->SetSizer(column);
}

void Sendefang::_build_header(wxPanel* root, wxSizer* column) {
    // The ui:: is needed: the new local variable is already in scope in its own initializer and
    // would hide the function of the same name.
    wxPanel* band = ui::band(root, column, palette::PANEL);
    auto* title = new wxStaticText(band, wxID_ANY, "SENDEFANG");
    title->SetForegroundColour(wxColour(palette::ACCENT));
    wxFont font = title->GetFont();
    font.SetPointSize(16);
    font.SetWeight(wxFONTWEIGHT_BOLD);
    title->SetFont(font);
    sel_count = new wxStaticText(band, wxID_ANY, L"0 ausgewählt");
    sel_count->SetForegroundColour(wxColour(palette::SUBTEXT));
    wxSizer* row = band->GetSizer();
    row->Add(title, 0, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(12));
    // The spacer takes the spare width, which keeps the title at the left edge and the count at
    // the right.
    row->AddStretchSpacer();
    row->Add(sel_count, 0, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(12));
}

void Sendefang::_build_search_bar(wxPanel* root, wxSizer* column) {
    wxPanel* band = ui::band(root, column, palette::PANEL);
    wxStaticText* caption = label(band, "Suche:");
    // The -1 leaves the width to the sizer; only the height is fixed, 38 units at 100 %, which
    // makes 57 pixels on Windows at 150 %. Without wxTE_PROCESS_ENTER the field would not send the
    // wxEVT_TEXT_ENTER bound below.
    search_text = new CentredTextCtrl(band, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                      FromDIP(wxSize(-1, 38)), wxTE_PROCESS_ENTER);
    search_text->SetHint(L"Suchbegriff eingeben und Enter drücken…");
    style_field(search_text);
    name_by_caption(search_text, caption);
    search_text->Bind(wxEVT_TEXT_ENTER, &Sendefang::on_search, this);
    // Button and Enter key share on_search, so both ways of starting a search run the same code.
    search_btn = _btn(band, "Suchen", &Sendefang::on_search, true);
    wxSizer* row = band->GetSizer();
    row->Add(caption, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(8));
    row->Add(search_text, 1, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(8));
    row->Add(search_btn, 0, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(8));
}

void Sendefang::_build_status_bar(wxPanel* root, wxSizer* column) {
    wxPanel* band = ui::band(root, column, palette::STATUS_BG);
    // Without wxST_NO_AUTORESIZE each new text would resize the label to fit and upset its share
    // of the row. With it the width stays as laid out, and a text too long for it ends in an
    // ellipsis.
    status_lbl = new wxStaticText(band, wxID_ANY, "Bereit.", wxDefaultPosition, wxDefaultSize,
                                  wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
    status_lbl->SetForegroundColour(wxColour(palette::ACCENT2));
    wxFont font = status_lbl->GetFont();
    font.SetPointSize(9);
    status_lbl->SetFont(font);
    // The range is 100, so the gauge's values run from 0 to 100.
    gauge = new wxGauge(band, wxID_ANY, 100, wxDefaultPosition, FromDIP(wxSize(-1, 8)), wxGA_HORIZONTAL);
    wxSizer* row = band->GetSizer();
    // Label and gauge both have proportion 1 and split the width evenly, however long the message
    // is.
    row->Add(status_lbl, 1, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(6));
    row->Add(gauge, 1, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(6));
}

void Sendefang::_build_list(wxPanel* root, wxSizer* column) {
    auto* hint = new wxStaticText(
        root, wxID_ANY,
        L"Pfeiltasten: navigieren  |  Leertaste: auswählen/abwählen  |  Enter: im Browser öffnen  "
        L"|  Bild hoch/runter: 50 Treffer zurück/vor");
    hint->SetForegroundColour(wxColour(palette::SUBTEXT));
    column->Add(hint, 0, wxLEFT | wxTOP | wxBOTTOM, FromDIP(6));

    result_list = new AudiothekResultList(root);
    result_list->set_browser_launcher(_services.open_url);
    // Ticking and unticking are separate events; both go to one handler, so that a change in
    // either direction is noticed.
    result_list->Bind(wxEVT_LIST_ITEM_CHECKED, &Sendefang::_on_check, this);
    result_list->Bind(wxEVT_LIST_ITEM_UNCHECKED, &Sendefang::_on_check, this);
    // The list scrolls: the room all its rows and columns would take is no
    // need of the window's (see _size_to_screen).
    result_list->SetMinSize(FromDIP(wxSize(200, 150)));
    column->Add(result_list, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(6));
}

void Sendefang::_build_paging_bar(wxPanel* root, wxSizer* column) {
    wxPanel* band = ui::band(root, column, palette::PANEL);
    page_prev_btn = _btn(band, "Vorherige 50 (Bild nach oben)", &Sendefang::on_page_prev);
    page_info_lbl = label(band, wxEmptyString);
    page_next_btn = _btn(band, L"Nächste 50 (Bild nach unten)", &Sendefang::on_page_next);
    // No results are loaded while the window is being built, so there is no page to turn to in
    // either direction yet.
    page_prev_btn->Disable();
    page_next_btn->Disable();
    wxSizer* row = band->GetSizer();
    row->Add(page_prev_btn, 0, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(6));
    // Two equal spacers hold the page text midway between the buttons. That is the middle of the
    // gap, not of the window, when the buttons differ in width.
    row->AddStretchSpacer();
    row->Add(page_info_lbl, 0, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(6));
    row->AddStretchSpacer();
    row->Add(page_next_btn, 0, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(6));
}

void Sendefang::_build_browser_bar(wxPanel* root, wxSizer* column) {
    wxPanel* band = ui::band(root, column, palette::PANEL);
    wxSizer* row = band->GetSizer();
    row->AddStretchSpacer();
    // No field keeps this button: the band owns it as its child, and nothing here needs it again
    // after the click is bound.
    row->Add(_btn(band, L"Im Browser öffnen  (Enter)", &Sendefang::on_open_browser), 0,
             wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(4));
}

void Sendefang::_build_options_bar(wxPanel* root, wxSizer* column) {
    wxPanel* band = ui::band(root, column, palette::PANEL);
    wxStaticText* format_caption = label(band, "Format:");
    const wxString formats[] = {"mp3", "m4a", "ogg"};
    // The count passed must equal the length of the array: a larger one would read past its end, a
    // smaller one would drop the last entries. The same goes for the six rates below.
    format_choice = new wxChoice(band, wxID_ANY, wxDefaultPosition, wxDefaultSize, 3, formats);
    // A choice control starts with nothing selected; picking index 0 makes mp3 the default and
    // ensures that a format can be read from the start.
    format_choice->SetSelection(0);
    style_field(format_choice);
    name_by_caption(format_choice, format_caption);
    wxStaticText* rate_caption = label(band, "Audio kbps:");
    const wxString rates[] = {"96", "128", "160", "192", "256", "320"};
    audio_choice = new wxChoice(band, wxID_ANY, wxDefaultPosition, wxDefaultSize, 6, rates);
    // Chosen by text, not index, so rates can be added before it without moving the default. The
    // text has to match an entry exactly, or nothing is selected.
    audio_choice->SetStringSelection("192");
    style_field(audio_choice);
    name_by_caption(audio_choice, rate_caption);
    auto* info = new wxStaticText(band, wxID_ANY,
                                  L"ℹ  ARD Audiothek – Zwei-Stufen-Suche (Items + Sendungs-Episoden)");
    info->SetForegroundColour(wxColour(palette::ACCENT2));
    wxSizer* row = band->GetSizer();
    row->Add(format_caption, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(10));
    row->Add(format_choice, 0, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(6));
    row->Add(rate_caption, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(8));
    row->Add(audio_choice, 0, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(6));
    row->AddStretchSpacer();
    row->Add(info, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(12));
}

void Sendefang::_build_folder_bar(wxPanel* root, wxSizer* column) {
    wxPanel* band = ui::band(root, column, palette::PANEL);
    wxStaticText* caption = label(band, "Speicherordner:");
    // The folder is read from the settings during construction, so _services must already be
    // filled when the layout is built.
    folder_text = new wxTextCtrl(band, wxID_ANY, utf8(config::load_download_dir(_services.paths)));
    // Room for a folder in a user's profile, at any font: the window grows for it.
    folder_text->SetMinSize(wxSize(
        folder_text->GetSizeFromTextSize(folder_text->GetTextExtent(wxString('x', FOLDER_CHARS)).x).x, -1));
    style_field(folder_text);
    name_by_caption(folder_text, caption);
    wxButton* browse = _btn(band, L"Ordner wählen", &Sendefang::on_browse);
    date_cb = new wxCheckBox(band, wxID_ANY, "Datum als Unterordner");
    // The toolkit's default label colour is dark, like the panel.
    date_cb->SetBackgroundColour(wxColour(palette::PANEL));
    date_cb->SetForegroundColour(wxColour(palette::TEXT));
    wxSizer* row = band->GetSizer();
    row->Add(caption, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(8));
    row->Add(folder_text, 1, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(8));
    row->Add(browse, 0, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(4));
    row->Add(date_cb, 0, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(6));
}

void Sendefang::_build_action_bar(wxPanel* root, wxSizer* column) {
    wxPanel* band = ui::band(root, column, palette::PANEL);
    // Created in the order they stand, which is the Tab order.
    wxButton* all = _btn(band, L"Alle auswählen", &Sendefang::on_sel_all);
    wxButton* none = _btn(band, L"Keine auswählen", &Sendefang::on_sel_none);
    // Unlike the two buttons before it, this one is kept in a field: _install_keys needs its ID
    // for Ctrl+D, and controls() hands it out.
    dl_btn = _btn(band, "Download starten  (Strg+D)", &Sendefang::on_download, true);
    wxSizer* row = band->GetSizer();
    row->AddStretchSpacer();
    row->Add(all, 0, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(4));
    row->Add(none, 0, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(4));
    row->Add(dl_btn, 0, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(8));
}

// The button belongs to its parent p, while the handler runs on this window. The caller still has
// to add the returned button to a sizer.
wxButton* Sendefang::_btn(wxWindow* p, const wxString& label, Handler handler, bool accent) {
    auto* b = new wxButton(p, wxID_ANY, label);
    b->SetBackgroundColour(wxColour(accent ? palette::ACCENT : palette::ITEM_BG));
    b->SetForegroundColour(wxColour(accent ? palette::ACCENT_TEXT : palette::TEXT));
    // Only the height has a minimum; the width follows the label.
    b->SetMinSize(FromDIP(wxSize(-1, 36)));
    // Calls through a pointer to a virtual member are dispatched virtually, so a subclass that
    // overrides on_download, for example, receives the click.
    b->Bind(wxEVT_BUTTON, handler, this);
    return b;
}

void Sendefang::_install_keys() {
    // The hook sees a key before the focused control does, so _on_char_hook must skip each key it
    // does not use, or typing would stop working.
    Bind(wxEVT_CHAR_HOOK, &Sendefang::_on_char_hook, this);
    wxAcceleratorEntry ctrl_d(wxACCEL_CTRL, 'D', dl_btn->GetId());
    SetAcceleratorTable(wxAcceleratorTable(1, &ctrl_d));
    // The accelerator arrives as a menu event carrying the button's ID, not as a button click, so
    // the binding made in _btn does not cover it.
    Bind(wxEVT_MENU, &Sendefang::on_download, this, dl_btn->GetId());
}

}  // namespace ui
