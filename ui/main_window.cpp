/*
 * Runs the main window: it passes user commands to the search pages and the download job and shows
 * what comes back. _pages decides what a search or paging step does, and the handlers here act on
 * its answer. Search outcomes arrive in _populate or _search_err, which update _pages before the
 * controls that depend on it; the job reports through the job_ methods. Work that may outlive the
 * window reaches it only through a weak reference to _handle.
 */
#include "ui/main_window.h"

#include "config/settings.h"
#include "ui/accessibility.h"
#include "ui/app_icon.h"
#include "ui/centred_text.h"
#include "ui/native_style.h"
#include "ui/palette.h"
#include "ui/post.h"
#include "ui/sizing.h"
#include "ui/utf8.h"
#include "ui/widgets.h"

#include <cmath>
#include <wx/accel.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dirdlg.h>
#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace ui {

// _poster() takes a weak reference to _handle while _downloads is being built. Members are
// initialised in declaration order, so _handle has to be declared before _downloads, and _services
// before both.
Sendefang::Sendefang(WindowServices services)
    : wxFrame(nullptr, wxID_ANY, "Sendefang"),
      _services(std::move(services)),
      _ticker([this] { return is_searching(); },
              [this](const wxString& text, int value) {
                  status_lbl->SetLabelText(text);
                  gauge->SetValue(value);
              }),
      _handle(std::make_shared<Sendefang*>(this)),
      _downloads(_services.paths, _services.download, _services.today, _services.play_sound, _poster(), *this) {
    SetBackgroundColour(wxColour(palette::BG));
    set_app_icon(*this);
    // Has to come before _size_to_screen, which measures _root.
    _build_ui();
    _install_keys();
    _size_to_screen();
    Centre();
    Bind(wxEVT_DPI_CHANGED, &Sendefang::_on_dpi_changed, this);
    Show();
    search_text->SetFocus();
}

// 1060 by 790 at 96 dpi, more at a larger scale; more still when larger fonts
// make the bands wider or taller than that; never more than the screen has.
void Sendefang::_size_to_screen() {
    // At a scale of 150 percent this gives 1590 by 1185 pixels.
    const wxSize design = FromDIP(wxSize(1060, 790));
    // The best size covers only the contents; the conversion adds the title bar and borders, so
    // that it compares with the design size.
    const wxSize needed = ClientToWindowSize(_root->GetBestSize());
    const wxRect area = wxDisplay(this).GetClientArea();
    const Extent size =
        initial_frame_size({design.x, design.y}, {needed.x, needed.y}, {area.width, area.height});
    SetSize(size.width, size.height);
}

// Moved to a monitor of another scale, the frame takes its size at the new
// scale, as the toolkit would give it, but held to that monitor's work area:
// the toolkit would leave it as large as it grew, the action band under the
// taskbar. Not skipped, so the toolkit does not size it once more.
void Sendefang::_on_dpi_changed(wxDPIChangedEvent& event) {
    if (IsMaximized() || IsIconized() || IsFullScreen()) return event.Skip();  // the system places those
    // Scales by the ratio of new to old dpi: from 96 to 144, a width of 1060 becomes 1590.
    const wxSize scaled = event.Scale(GetSize());
    const wxSize needed = ClientToWindowSize(_root->GetBestSize());
    // A second monitor's area need not start at 0,0, so its position is passed along with its
    // size.
    const wxRect area = wxDisplay(this).GetClientArea();
    const wxRect now = GetRect();
    const Box held = frame_after_scale_change({now.x, now.y, now.width, now.height}, {scaled.x, scaled.y},
                                              {needed.x, needed.y}, {area.x, area.y, area.width, area.height});
    SetSize(held.x, held.y, held.width, held.height, wxSIZE_ALLOW_MINUS_ONE);  // -1 is a place too
}

Sendefang::Controls Sendefang::controls() const {
    // Values are matched to the struct's members by position, so the order here must follow the
    // declaration of Controls.
    return {sel_count,     search_text,   search_btn,   status_lbl,  gauge,       result_list, page_prev_btn,
            page_info_lbl, page_next_btn, format_choice, audio_choice, folder_text, date_cb,     dl_btn};
}

download::Post Sendefang::_poster() {
    // The callable holds no strong reference and no bare pointer to the window, so it can be kept
    // longer than the window lives.
    return [window = std::weak_ptr<Sendefang*>(_handle)](std::function<void()> fn) {
        post_to_ui([window, fn = std::move(fn)] {
            // Checked when the step runs, not when it is posted, so a window closed in between
            // drops fn.
            if (auto self = window.lock(); self && still_open(**self)) fn();
        });
    };
}

// ---------------------------------------------------------------- small commands

void Sendefang::_status(const wxString& msg, std::optional<double> v) {
    // Queued rather than set at once: the text changes after the current handler has returned to
    // the event loop, and several calls take effect in order.
    CallAfter([this, msg] { status_lbl->SetLabelText(msg); });
    // Only a finite value from 0 to 100 moves the gauge; casting anything else is undefined.
    if (v && std::isfinite(*v) && *v >= 0 && *v <= 100) {
        // The fraction is cut off, so 99.9 shows as 99 and the gauge is full only at 100.
        const int value = static_cast<int>(*v);
        CallAfter([this, value] { gauge->SetValue(value); });
    }
}

void Sendefang::_upd_sel() {
    // The boxes are counted now, only the label waits for the queue.
    const auto n = result_list->get_checked_indices().size();
    CallAfter([this, n] {
        sel_count->SetLabelText(wxString::Format(L"%zu ausgewählt", n));
        // The text's width changes with the number, so the parent has to lay out its children
        // again.
        sel_count->GetParent()->Layout();
    });
}

void Sendefang::_on_check(wxListEvent& event) {
    _upd_sel();
    event.Skip();
}

void Sendefang::_on_char_hook(wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    // Space and Enter reach the list here, before its native control sees them.
    if (holds_focus(result_list) && result_list->take_key(key, event.GetModifiers())) return;
    // Page Up and Page Down turn result pages from anywhere in the window, except where the
    // focused control needs those keys itself.
    if ((key == WXK_PAGEUP || key == WXK_PAGEDOWN) && !keeps_page_keys(focused_control(this))) {
        // The paging handlers ignore their event, so an empty one will do.
        wxCommandEvent command;
        if (key == WXK_PAGEUP)
            on_page_prev(command);
        else
            on_page_next(command);
        return;
    }
    // Without this the key would end here and never reach the focused control.
    event.Skip();
}

void Sendefang::on_open_browser(wxCommandEvent&) {
    const long row = result_list->focused_row();
    // A negative row means that no row has the focus.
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
    // Cancelling leaves both the field and the saved folder as they were.
    if (dialog.ShowModal() != wxID_OK) return;
    const wxString folder = dialog.GetPath();
    folder_text->SetValue(folder);
    config::save_download_dir(_services.paths, folder.utf8_string());
}

void Sendefang::_bell() const {
    // The service is optional; without one the window stays silent.
    if (_services.bell) _services.bell();
}

// ---------------------------------------------------------------- search and paging

void Sendefang::on_search(wxCommandEvent&) {
    // Steps other than these two, whatever their reason, end the command without a message.
    switch (_pages.start_search(search_text->GetValue().utf8_string(), is_downloading())) {
        case results::Pages::Step::ask_term:
            wxMessageBox("Bitte einen Suchbegriff eingeben.", "Hinweis", wxOK | wxICON_INFORMATION, this);
            search_text->SetFocus();
            return;
        case results::Pages::Step::search: break;
        default: return;
    }
    page_prev_btn->Disable();
    page_next_btn->Disable();
    // Stays off until the outcome: _populate and _search_err both enable it again for a new
    // search.
    search_btn->Disable();
    _status(L"Suche wird gestartet…", 0);
    _ticker.start();
    _start_search_thread(results::PAGE_SIZE, true);
}

// is_new_search travels with both callbacks, so the outcome is handled according to the request
// that caused it. n is PAGE_SIZE for a new search and comes from fetch_limit() for further
// results.
void Sendefang::_start_search_thread(int n, bool is_new_search) {
    // Plain data crosses; the outcome lands only while the window is open.
    results::run_search_thread(
        _services.search, _poster(), _pages.query(), n,
        [this, is_new_search](std::vector<catalogue::Episode> entries) { _populate(std::move(entries), is_new_search); },
        [this, is_new_search](const std::string& msg) { _search_err(utf8(msg), is_new_search); });
}

void Sendefang::_populate(std::vector<catalogue::Episode> entries, bool is_new_search) {
    // The ticker writes to the same label and gauge as the messages below, so it is stopped before
    // they are set.
    _ticker.stop();
    if (!is_new_search) {
        const results::Pages::Fetched fetched = _pages.fetch_done(std::move(entries));
        // The page on show remains as it is; only the status, the Next button and the bell tell
        // the user.
        if (fetched == results::Pages::Fetched::no_more) {
            _status("Keine weiteren Treffer gefunden.", 100);
            page_next_btn->Disable();
            return _bell();
        }
        _show_current_page();
        // In the other case the focus is left where the user has it.
        if (fetched == results::Pages::Fetched::end_next) result_list->SetFocus();
        return;
    }
    // Must come before _show_current_page, which draws from _pages alone.
    _pages.search_done(std::move(entries));
    search_btn->Enable();
    _show_current_page();
    // Tested after the page is drawn, so the list already shows the empty result behind the box.
    if (_pages.total() == 0) {
        wxMessageBox("Keine Ergebnisse gefunden.", "Suche", wxOK | wxICON_INFORMATION, this);
        search_text->SetFocus();
    } else {
        _bell();
        result_list->SetFocus();
    }
}

void Sendefang::_show_current_page() {
    const auto records = _pages.page_records();
    // Turns the zero-based start into a one-based number: a page starting at 50 passes 51.
    result_list->populate({records.begin(), records.end()}, static_cast<long>(_pages.page_start()) + 1);
    // Looks up marks by the entries in the list, so the list has to be filled first.
    _show_marks();
    page_info_lbl->SetLabelText(utf8(_pages.page_info()));
    page_info_lbl->GetParent()->Layout();
    page_prev_btn->Enable(_pages.prev_enabled());
    page_next_btn->Enable(_pages.next_enabled());
    _status(utf8(_pages.status_text()), 100);
    _upd_sel();
}

// Each row shows the mark of its own episode, whichever page it is on.
void Sendefang::_show_marks() {
    for (long row = 0, n = result_list->GetItemCount(); row < n; ++row)
        if (const auto state = _pages.mark_of(result_list->get_entry(row)))
            result_list->_set_status(row, utf8(results::mark_text(*state)));
}

void Sendefang::on_page_prev(wxCommandEvent&) {
    // On bell nothing is redrawn and the focus does not move.
    if (_pages.page_prev() == results::Pages::Step::bell) return _bell();
    _show_current_page();
    result_list->SetFocus();
}

void Sendefang::on_page_next(wxCommandEvent&) {
    switch (_pages.page_next(is_downloading())) {
        case results::Pages::Step::show:
            _show_current_page();
            result_list->SetFocus();
            break;
        case results::Pages::Step::bell: _bell(); break;
        case results::Pages::Step::fetch:
            // Off while the fetch runs, which keeps the button from asking twice. Afterwards
            // next_enabled() decides, except that no_more leaves it off.
            page_next_btn->Disable();
            _status(L"Weitere Treffer werden geladen…", 0);
            _start_search_thread(_pages.fetch_limit(), false);
            break;
        default: break;
    }
}

void Sendefang::_search_err(const wxString& msg, bool is_new_search) {
    _ticker.stop();
    // Goes first because next_enabled() is read from _pages below.
    _pages.search_failed(is_new_search);
    if (is_new_search)
        search_btn->Enable();
    else
        page_next_btn->Enable(_pages.next_enabled());
    _status("Suche fehlgeschlagen.", 0);
    // Comes last: the box is modal, and the buttons are already back in their proper state while
    // it waits.
    wxMessageBox("Suche fehlgeschlagen:\n" + msg, "Fehler", wxOK | wxICON_ERROR, this);
}

// ---------------------------------------------------------------- downloads

void Sendefang::on_download(wxCommandEvent&) {
    // The empty first member is the selection list, filled on the next line.
    download::StartRequest request{{}, folder_text->GetValue().utf8_string(), date_cb->IsChecked(),
                                   format_choice->GetStringSelection().utf8_string(),
                                   audio_choice->GetStringSelection().utf8_string(), is_searching()};
    for (long idx : result_list->get_checked_indices()) request.selections.push_back({idx, result_list->get_entry(idx)});
    // Copied out beforehand, because the request is moved into start() and must not be read after
    // that.
    std::vector<catalogue::Episode> records;
    for (const auto& item : request.selections) records.push_back(item.record);
    std::string error;
    switch (_downloads.start(std::move(request), error)) {
        case download::Started::nothing_checked:
            wxMessageBox(L"Bitte mindestens eine Episode mit der Leertaste auswählen.", "Hinweis",
                         wxOK | wxICON_WARNING, this);
            result_list->SetFocus();
            break;
        case download::Started::folder_failed:
            wxMessageBox(utf8(error), "Fehler", wxOK | wxICON_ERROR, this);
            break;
        case download::Started::running:
            // job_done enables it again.
            dl_btn->Disable();
            // The taskbar service is optional; without it the progress object gets a null pointer.
            _job_progress.begin(_services.taskbar ? _services.taskbar(*this) : nullptr, std::move(records));
            break;
        case download::Started::busy: break;
    }
}

void Sendefang::job_status(const std::string& text, std::optional<double> gauge) {
    // Without a gauge value only the text changes and the bar keeps its position.
    _status(utf8(text), gauge);
    _job_progress.gauge(gauge);
}

void Sendefang::job_mark(const catalogue::Episode& record, download::EpisodeState state) {
    // Stored first, since _show_marks reads the marks back from _pages. Keyed by the episode
    // instead of a row, the mark still fits after the user has turned the page.
    _pages.set_mark(record, state);
    _show_marks();
    _job_progress.marked(record, state);
}

void Sendefang::job_box(const std::string& message, const std::string& caption, download::BoxIcon icon) {
    // A failed episode's box turns the taskbar button red while it waits.
    const bool failure = icon == download::BoxIcon::error;
    if (failure) _job_progress.error_box_opened();
    wxMessageBox(utf8(message), utf8(caption), wxOK | icon_style(icon), this);
    if (failure) _job_progress.error_box_closed();
}

void Sendefang::job_done(std::size_t total, const std::string& folder) {
    // Progress and button are reset before the modal box, so they do not wait for the user to
    // dismiss it.
    _job_progress.end();
    dl_btn->Enable();
    _status(wxString::Format(L"%zu Downloads abgeschlossen.", total), 100);
    // The folder is appended instead of formatted in, so a percent sign in its name is not taken
    // for a format specifier.
    wxMessageBox(wxString::Format(L"%zu Downloads abgeschlossen!\n\nDateien gespeichert in:\n", total) + utf8(folder),
                 "Downloads fertig", wxOK | wxICON_INFORMATION, this);
}

}  // namespace ui
