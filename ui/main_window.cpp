#include "ui/main_window.h"

#include "app/settings.h"
#include "app/text.h"
#include "catalogue/search.h"
#include "ui/centred_text.h"
#include "platform/media_downloader.h"
#include "ui/accessibility.h"
#include "ui/app_icon.h"
#include "ui/native_style.h"
#include "ui/palette.h"
#include "ui/utf8.h"
#include "ui/post.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <wx/accel.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dirdlg.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

namespace ui {
namespace {

// Failure texts come from several layers; never let a stray byte blank them out.
wxString error_text(const char* what) {
    wxString text = wxString::FromUTF8(what);
    if (text.empty() && what[0] != '\0') text = wxString(what, wxConvISO8859_1);
    return text;
}

// Page keys belong to controls that use them themselves.
bool keeps_page_keys(const wxWindow* focus) {
    return dynamic_cast<const wxTextEntry*>(focus) || dynamic_cast<const wxSpinCtrl*>(focus) ||
           dynamic_cast<const wxSpinCtrlDouble*>(focus) || dynamic_cast<const wxChoice*>(focus);
}

// The focus is on `window` or inside it (the generic list focuses a child).
bool holds_focus(const wxWindow* window) {
    for (const wxWindow* w = wxWindow::FindFocus(); w; w = w->GetParent())
        if (w == window) return true;
    return false;
}

// A band takes the focus only through its controls: a wxPanel with nothing
// focusable inside would otherwise become a Tab stop of its own.
class Band : public wxPanel {
public:
    explicit Band(wxWindow* parent) : wxPanel(parent) { m_container.DisableSelfFocus(); }
};

constexpr int TICK_MS = 2000;
const wxString TICK_DOTS[] = {".", "..", "..."};

}  // namespace

WindowServices default_services() {
    return {
        [](const std::string& query, int n) { return catalogue::search_audiothek(query, n); },
        [](const wxString& url) { wxLaunchDefaultBrowser(url); },
        [] { wxBell(); },
        [](const platform::media::Request& r) { return platform::media::download(r); },
        [] { return download::local_today(); },
        [](const std::filesystem::path& wav) { play_wav(wav); },
        system_taskbar_button,
    };
}

Sendefang::Sendefang(WindowServices services)
    : wxFrame(nullptr, wxID_ANY, "Sendefang", wxDefaultPosition, wxSize(1060, 790)),
      _services(std::move(services)),
      _search_timer(this),
      _handle(std::make_shared<Sendefang*>(this)) {
    SetBackgroundColour(wxColour(palette::BG));
    set_app_icon(*this);
    _build_ui();
    _install_keys();
    Centre();
    Show();
    search_text->SetFocus();
}

// ---------------------------------------------------------------- layout

void Sendefang::_build_ui() {
    auto* root = new wxPanel(this);
    root->SetBackgroundColour(wxColour(palette::BG));
    auto* column = new wxBoxSizer(wxVERTICAL);
    _build_header(root, column);
    _build_search_bar(root, column);
    _build_status_bar(root, column);
    _build_list(root, column);
    _build_paging_bar(root, column);
    column->Add(new wxStaticLine(root, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL),
                0, wxEXPAND | wxLEFT | wxRIGHT, 10);
    _build_browser_bar(root, column);
    _build_options_bar(root, column);
    _build_folder_bar(root, column);
    _build_action_bar(root, column);
    root->SetSizer(column);
}

wxPanel* Sendefang::_band(wxPanel* root, wxSizer* column, const char* colour) {
    auto* band = new Band(root);
    band->SetBackgroundColour(wxColour(colour));
    band->SetSizer(new wxBoxSizer(wxHORIZONTAL));
    column->Add(band, 0, wxEXPAND);
    return band;
}

void Sendefang::_build_header(wxPanel* root, wxSizer* column) {
    wxPanel* band = _band(root, column, palette::PANEL);
    auto* title = new wxStaticText(band, wxID_ANY, "SENDEFANG");
    title->SetForegroundColour(wxColour(palette::ACCENT));
    wxFont font = title->GetFont();
    font.SetPointSize(16);
    font.SetWeight(wxFONTWEIGHT_BOLD);
    title->SetFont(font);
    sel_count = new wxStaticText(band, wxID_ANY, L"0 ausgewählt");
    sel_count->SetForegroundColour(wxColour(palette::SUBTEXT));
    wxSizer* row = band->GetSizer();
    row->Add(title, 0, wxALIGN_CENTER_VERTICAL | wxALL, 12);
    row->AddStretchSpacer();
    row->Add(sel_count, 0, wxALIGN_CENTER_VERTICAL | wxALL, 12);
}

void Sendefang::_build_search_bar(wxPanel* root, wxSizer* column) {
    wxPanel* band = _band(root, column, palette::PANEL);
    wxStaticText* caption = _lbl(band, "Suche:");
    search_text = new CentredTextCtrl(band, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                      wxSize(-1, 38), wxTE_PROCESS_ENTER);
    search_text->SetHint(L"Suchbegriff eingeben und Enter drücken…");
    _sc(search_text);
    name_by_caption(search_text, caption);
    search_text->Bind(wxEVT_TEXT_ENTER, &Sendefang::on_search, this);
    search_btn = _btn(band, "Suchen", &Sendefang::on_search, true);
    wxSizer* row = band->GetSizer();
    row->Add(caption, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
    row->Add(search_text, 1, wxALIGN_CENTER_VERTICAL | wxALL, 8);
    row->Add(search_btn, 0, wxALIGN_CENTER_VERTICAL | wxALL, 8);
}

void Sendefang::_build_status_bar(wxPanel* root, wxSizer* column) {
    wxPanel* band = _band(root, column, palette::STATUS_BG);
    status_lbl = new wxStaticText(band, wxID_ANY, "Bereit.", wxDefaultPosition, wxDefaultSize,
                                  wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
    status_lbl->SetForegroundColour(wxColour(palette::ACCENT2));
    wxFont font = status_lbl->GetFont();
    font.SetPointSize(9);
    status_lbl->SetFont(font);
    gauge = new wxGauge(band, wxID_ANY, 100, wxDefaultPosition, wxSize(-1, 8), wxGA_HORIZONTAL);
    wxSizer* row = band->GetSizer();
    row->Add(status_lbl, 1, wxALIGN_CENTER_VERTICAL | wxALL, 6);
    row->Add(gauge, 1, wxALIGN_CENTER_VERTICAL | wxALL, 6);
}

void Sendefang::_build_list(wxPanel* root, wxSizer* column) {
    auto* hint = new wxStaticText(
        root, wxID_ANY,
        L"Pfeiltasten: navigieren  |  Leertaste: auswählen/abwählen  |  Enter: im Browser öffnen  "
        L"|  Bild hoch/runter: 50 Treffer zurück/vor");
    hint->SetForegroundColour(wxColour(palette::SUBTEXT));
    column->Add(hint, 0, wxLEFT | wxTOP | wxBOTTOM, 6);

    result_list = new AudiothekResultList(root);
    result_list->set_browser_launcher(_services.open_url);
    result_list->Bind(wxEVT_LIST_ITEM_CHECKED, &Sendefang::_on_check, this);
    result_list->Bind(wxEVT_LIST_ITEM_UNCHECKED, &Sendefang::_on_check, this);
    result_list->Bind(wxEVT_LIST_ITEM_ACTIVATED, &Sendefang::_on_activate, this);
    column->Add(result_list, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);
}

void Sendefang::_build_paging_bar(wxPanel* root, wxSizer* column) {
    wxPanel* band = _band(root, column, palette::PANEL);
    page_prev_btn = _btn(band, "Vorherige 50 (Bild nach oben)", &Sendefang::on_page_prev);
    page_info_lbl = _lbl(band, wxEmptyString);
    page_next_btn = _btn(band, L"Nächste 50 (Bild nach unten)", &Sendefang::on_page_next);
    page_prev_btn->Disable();
    page_next_btn->Disable();
    wxSizer* row = band->GetSizer();
    row->Add(page_prev_btn, 0, wxALIGN_CENTER_VERTICAL | wxALL, 6);
    row->AddStretchSpacer();
    row->Add(page_info_lbl, 0, wxALIGN_CENTER_VERTICAL | wxALL, 6);
    row->AddStretchSpacer();
    row->Add(page_next_btn, 0, wxALIGN_CENTER_VERTICAL | wxALL, 6);
}

void Sendefang::_build_browser_bar(wxPanel* root, wxSizer* column) {
    wxPanel* band = _band(root, column, palette::PANEL);
    wxSizer* row = band->GetSizer();
    row->AddStretchSpacer();
    row->Add(_btn(band, L"Im Browser öffnen  (Enter)", &Sendefang::on_open_browser), 0,
             wxALIGN_CENTER_VERTICAL | wxALL, 4);
}

void Sendefang::_build_options_bar(wxPanel* root, wxSizer* column) {
    wxPanel* band = _band(root, column, palette::PANEL);
    wxStaticText* format_caption = _lbl(band, "Format:");
    const wxString formats[] = {"mp3", "m4a", "ogg"};
    format_choice = new wxChoice(band, wxID_ANY, wxDefaultPosition, wxDefaultSize, 3, formats);
    format_choice->SetSelection(0);
    _sc(format_choice);
    name_by_caption(format_choice, format_caption);
    wxStaticText* rate_caption = _lbl(band, "Audio kbps:");
    const wxString rates[] = {"96", "128", "160", "192", "256", "320"};
    audio_choice = new wxChoice(band, wxID_ANY, wxDefaultPosition, wxDefaultSize, 6, rates);
    audio_choice->SetStringSelection("192");
    _sc(audio_choice);
    name_by_caption(audio_choice, rate_caption);
    auto* info = new wxStaticText(band, wxID_ANY,
                                  L"ℹ  ARD Audiothek – Zwei-Stufen-Suche (Items + Sendungs-Episoden)");
    info->SetForegroundColour(wxColour(palette::ACCENT2));
    wxSizer* row = band->GetSizer();
    row->Add(format_caption, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 10);
    row->Add(format_choice, 0, wxALIGN_CENTER_VERTICAL | wxALL, 6);
    row->Add(rate_caption, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
    row->Add(audio_choice, 0, wxALIGN_CENTER_VERTICAL | wxALL, 6);
    row->AddStretchSpacer();
    row->Add(info, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 12);
}

void Sendefang::_build_folder_bar(wxPanel* root, wxSizer* column) {
    wxPanel* band = _band(root, column, palette::PANEL);
    wxStaticText* caption = _lbl(band, "Speicherordner:");
    folder_text = new wxTextCtrl(band, wxID_ANY, utf8(app::load_download_dir()));
    _sc(folder_text);
    name_by_caption(folder_text, caption);
    wxButton* browse = _btn(band, L"Ordner wählen", &Sendefang::on_browse);
    date_cb = new wxCheckBox(band, wxID_ANY, "Datum als Unterordner");
    // The toolkit's default label colour is dark, like the panel.
    date_cb->SetBackgroundColour(wxColour(palette::PANEL));
    date_cb->SetForegroundColour(wxColour(palette::TEXT));
    wxSizer* row = band->GetSizer();
    row->Add(caption, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
    row->Add(folder_text, 1, wxALIGN_CENTER_VERTICAL | wxALL, 8);
    row->Add(browse, 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
    row->Add(date_cb, 0, wxALIGN_CENTER_VERTICAL | wxALL, 6);
}

void Sendefang::_build_action_bar(wxPanel* root, wxSizer* column) {
    wxPanel* band = _band(root, column, palette::PANEL);
    // Created in the order they stand, which is the Tab order.
    wxButton* all = _btn(band, L"Alle auswählen", &Sendefang::on_sel_all);
    wxButton* none = _btn(band, L"Keine auswählen", &Sendefang::on_sel_none);
    dl_btn = _btn(band, "Download starten  (Strg+D)", &Sendefang::on_download, true);
    wxSizer* row = band->GetSizer();
    row->AddStretchSpacer();
    row->Add(all, 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
    row->Add(none, 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
    row->Add(dl_btn, 0, wxALIGN_CENTER_VERTICAL | wxALL, 8);
}

wxButton* Sendefang::_btn(wxWindow* p, const wxString& label, Handler handler, bool accent) {
    auto* b = new wxButton(p, wxID_ANY, label);
    b->SetBackgroundColour(wxColour(accent ? palette::ACCENT : palette::ITEM_BG));
    b->SetForegroundColour(wxColour(accent ? palette::ACCENT_TEXT : palette::TEXT));
    b->SetMinSize(wxSize(-1, 36));
    b->Bind(wxEVT_BUTTON, handler, this);
    return b;
}

wxStaticText* Sendefang::_lbl(wxWindow* p, const wxString& t) {
    auto* label = new wxStaticText(p, wxID_ANY, t);
    label->SetForegroundColour(wxColour(palette::SUBTEXT));
    return label;
}

void Sendefang::_sc(wxWindow* c) {
    c->SetBackgroundColour(wxColour(palette::ITEM_BG));
    c->SetForegroundColour(wxColour(palette::TEXT));
    if (auto* choice = dynamic_cast<wxChoice*>(c))
        colour_choice_button(choice, wxColour(palette::ITEM_BG), wxColour(palette::TEXT));
}

void Sendefang::_install_keys() {
    Bind(wxEVT_CHAR_HOOK, &Sendefang::_on_char_hook, this);
    wxAcceleratorEntry ctrl_d(wxACCEL_CTRL, 'D', dl_btn->GetId());
    SetAcceleratorTable(wxAcceleratorTable(1, &ctrl_d));
    Bind(wxEVT_MENU, &Sendefang::on_download, this, dl_btn->GetId());
    Bind(wxEVT_TIMER, &Sendefang::_on_search_tick, this, _search_timer.GetId());
}

// ---------------------------------------------------------------- small commands

void Sendefang::_status(const wxString& msg, std::optional<double> v) {
    CallAfter([this, msg] { status_lbl->SetLabelText(msg); });
    // Only a finite value from 0 to 100 moves the gauge; casting anything else is undefined.
    if (v && std::isfinite(*v) && *v >= 0 && *v <= 100) {
        const int value = static_cast<int>(*v);
        CallAfter([this, value] { gauge->SetValue(value); });
    }
}

void Sendefang::_upd_sel() {
    const auto n = result_list->get_checked_indices().size();
    CallAfter([this, n] {
        sel_count->SetLabelText(wxString::Format(L"%zu ausgewählt", n));
        sel_count->GetParent()->Layout();
    });
}

void Sendefang::_on_check(wxListEvent& event) {
    _upd_sel();
    event.Skip();
}

void Sendefang::_on_activate(wxListEvent& event) {
    const long idx = event.GetIndex();
    const wxString url = result_list->_browser_address(idx);
    if (url.empty()) return;
    result_list->_launch(url);
    result_list->mark_status(idx, L"Wird gespielt");
}

void Sendefang::_on_char_hook(wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    // Space and Enter reach the list here, before its native control sees them.
    if (holds_focus(result_list) && result_list->take_key(key, event.GetModifiers())) return;
    if ((key == WXK_PAGEUP || key == WXK_PAGEDOWN) && !keeps_page_keys(focused_control(this))) {
        wxCommandEvent command;
        if (key == WXK_PAGEUP)
            on_page_prev(command);
        else
            on_page_next(command);
        return;
    }
    event.Skip();
}

void Sendefang::on_open_browser(wxCommandEvent&) {
    const long row = result_list->focused_row();
    if (row >= 0) result_list->_open_in_browser(row);
}

void Sendefang::on_sel_all(wxCommandEvent&) {
    result_list->set_all_checked(true);
    _upd_sel();
}

void Sendefang::on_sel_none(wxCommandEvent&) {
    result_list->set_all_checked(false);
    _upd_sel();
}

void Sendefang::on_browse(wxCommandEvent&) {
    wxDirDialog dialog(this, L"Ordner wählen");
    if (dialog.ShowModal() != wxID_OK) return;
    const wxString folder = dialog.GetPath();
    folder_text->SetValue(folder);
    app::save_download_dir(folder.utf8_string());
}

void Sendefang::_bell() const {
    if (_services.bell) _services.bell();
}

// ---------------------------------------------------------------- search and paging

void Sendefang::on_search(wxCommandEvent&) {
    if (is_searching || _page_fetching || is_downloading) return;
    const std::string term = app::text::trim(search_text->GetValue().utf8_string());
    if (term.empty()) {
        wxMessageBox("Bitte einen Suchbegriff eingeben.", "Hinweis", wxOK | wxICON_INFORMATION, this);
        search_text->SetFocus();
        return;
    }
    _current_query = term;
    _all_results.clear();
    _current_page = 0;
    _no_more_results = false;
    _query_loaded = false;
    page_prev_btn->Disable();
    page_next_btn->Disable();
    is_searching = true;
    search_btn->Disable();
    _status(L"Suche wird gestartet…", 0);
    _start_timer();
    _start_search_thread(PAGE_SIZE, true);
}

void Sendefang::_start_timer() {
    _tick = 0;
    _search_timer.StartOnce(TICK_MS);
}

void Sendefang::_stop_timer() {
    _search_timer.Stop();
    ++_ticker_generation;
}

void Sendefang::_on_search_tick(wxTimerEvent&) {
    if (!is_searching) return;
    ++_tick;
    const wxString text = L"Suche läuft" + TICK_DOTS[_tick % 3] + L"  (bitte warten)";
    const int value = _tick * 7 % 100;
    // Posted like any status text, but dropped if the ticker stops before it lands.
    CallAfter([this, text, value, generation = _ticker_generation] {
        if (generation != _ticker_generation) return;
        status_lbl->SetLabelText(text);
        gauge->SetValue(value);
    });
    _search_timer.StartOnce(TICK_MS);
}

void Sendefang::_start_search_thread(int n, bool is_new_search) {
    std::thread(&Sendefang::_search_t, _services.search, std::weak_ptr<Sendefang*>(_handle),
                _current_query, n, is_new_search)
        .detach();
}

void Sendefang::_search_t(SearchFn search, std::weak_ptr<Sendefang*> window, std::string query,
                          int n, bool is_new_search) {
    auto deliver = [&window](std::function<void(Sendefang&)> step) {
        post_to_ui([window, step = std::move(step)] {
            if (auto self = window.lock(); self && still_open(**self)) step(**self);
        });
    };
    try {
        auto entries = search(query, n);
        deliver([entries = std::move(entries), is_new_search](Sendefang& w) mutable {
            w._populate(std::move(entries), is_new_search);
        });
    } catch (const std::exception& e) {
        deliver([msg = error_text(e.what()), is_new_search](Sendefang& w) {
            w._search_err(msg, is_new_search);
        });
    } catch (...) {
        deliver([is_new_search](Sendefang& w) { w._search_err("Unbekannter Fehler", is_new_search); });
    }
}

void Sendefang::_populate(std::vector<catalogue::Episode> entries, bool is_new_search) {
    _stop_timer();
    if (is_new_search) {
        _all_results = std::move(entries);
        _current_page = 0;
        _query_loaded = true;
        is_searching = false;
        search_btn->Enable();
    } else {
        _page_fetching = false;
        if (entries.size() <= _all_results.size()) {
            _no_more_results = true;
            if (_next_page_has_records()) {
                // The end is known now, and the next page is already loaded.
                ++_current_page;
                _show_current_page();
                result_list->SetFocus();
                return;
            }
            _status("Keine weiteren Treffer gefunden.", 100);
            page_next_btn->Disable();
            _bell();
            return;
        }
        // Move on only from a full page; a partial page fills up in place.
        const bool page_was_full =
            _all_results.size() >= static_cast<size_t>(_current_page + 1) * PAGE_SIZE;
        _all_results = std::move(entries);
        if (page_was_full) ++_current_page;
    }
    _show_current_page();
    if (!is_new_search) return;
    if (_all_results.empty()) {
        wxMessageBox("Keine Ergebnisse gefunden.", "Suche", wxOK | wxICON_INFORMATION, this);
        search_text->SetFocus();
    } else {
        _bell();
        result_list->SetFocus();
    }
}

bool Sendefang::_next_page_has_records() const {
    return _all_results.size() > static_cast<size_t>(_current_page + 1) * PAGE_SIZE;
}

void Sendefang::_update_next_button() {
    page_next_btn->Enable(!_no_more_results || _next_page_has_records());
}

void Sendefang::_show_current_page() {
    const size_t total = _all_results.size();
    const size_t start = std::min(static_cast<size_t>(_current_page) * PAGE_SIZE, total);
    const size_t end = std::min(start + PAGE_SIZE, total);
    result_list->populate({_all_results.begin() + start, _all_results.begin() + end},
                          static_cast<long>(start) + 1);

    const size_t first = start + 1, last = end;
    if (total == 0)
        page_info_lbl->SetLabelText("Keine Treffer");
    else
        page_info_lbl->SetLabelText(wxString::Format(L"Treffer %zu–%zu von %zu%s", first, last, total,
                                                 _no_more_results ? "" : "+"));
    page_info_lbl->GetParent()->Layout();
    page_prev_btn->Enable(_current_page > 0);
    _update_next_button();
    _status(wxString::Format(L"Suche „%s“ – Treffer %zu–%zu", utf8(_current_query), first, last), 100);
    _upd_sel();
}

void Sendefang::on_page_prev(wxCommandEvent&) {
    if (is_searching || _page_fetching || _current_page == 0) {
        _bell();
        return;
    }
    --_current_page;
    _show_current_page();
    result_list->SetFocus();
}

void Sendefang::on_page_next(wxCommandEvent&) {
    if (is_searching || _page_fetching || !_query_loaded) return;
    const size_t after_next = static_cast<size_t>(_current_page + 2) * PAGE_SIZE;
    if (_all_results.size() >= after_next || (_no_more_results && _next_page_has_records())) {
        ++_current_page;
        _show_current_page();
        result_list->SetFocus();
    } else if (_no_more_results) {
        _bell();
    } else {
        _fetch_more_results();
    }
}

void Sendefang::_fetch_more_results() {
    if (is_searching || _page_fetching || is_downloading) return;
    const int target = static_cast<int>(_all_results.size()) + PAGE_SIZE;
    _page_fetching = true;
    page_next_btn->Disable();
    _status(L"Weitere Treffer werden geladen…", 0);
    _start_search_thread(target, false);
}

void Sendefang::_search_err(const wxString& msg, bool is_new_search) {
    _stop_timer();
    if (is_new_search) {
        is_searching = false;
        search_btn->Enable();
    } else {
        _page_fetching = false;
        _update_next_button();
    }
    _status("Suche fehlgeschlagen.", 0);
    wxMessageBox("Suche fehlgeschlagen:\n" + msg, "Fehler", wxOK | wxICON_ERROR, this);
}

}  // namespace ui
