#include "ui/result_list.h"

#include "ui/duration.h"
#include "ui/list_keys.h"
#include "ui/palette.h"
#include "ui/sizing.h"
#include "ui/utf8.h"

#include <algorithm>
#include <wx/renderer.h>
#include <wx/settings.h>
#include <wx/utils.h>

namespace ui {
namespace {

struct ColumnSpec {
    const wchar_t* header;
    int width;  // at 96 dpi
};

constexpr ColumnSpec COLUMNS[] = {
    {L"Nr.", 45},   {L"Sender", 90}, {L"Sendung", 185}, {L"Titel", 310},
    {L"Datum", 90}, {L"Länge", 70},  {L"DL", 35},       {L"Status", 100},
};

// Room column 0 needs besides the box and the number: the generic list keeps 5 px
// on either side of the box and 10 px around the text; the native one less.
constexpr int NUMBER_CELL_MARGINS = 20;
// Room any other cell, and any header, needs besides its text (the generic list
// keeps 8 px and a few more at the left, the native one 12).
constexpr int CELL_MARGINS = 16;

// When the list is narrower than its columns, the columns of names give way,
// titles first, each down to this many average characters; the numbers,
// dates, lengths, marks and the status stay whole and in view.
constexpr struct {
    int column;
    int chars;
} GIVE_WAY[] = {{AudiothekResultList::COL_TITLE, 20},
                {AudiothekResultList::COL_SHOW, 12},
                {AudiothekResultList::COL_STATION, 8}};

}  // namespace

bool is_web_address(const wxString& url) {
    const int colon = url.Find(':');
    if (colon == wxNOT_FOUND) return false;
    const wxString scheme = url.Left(colon).Lower();
    return scheme == "http" || scheme == "https";
}

AudiothekResultList::AudiothekResultList(wxWindow* parent)
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                 wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_HRULES | wxBORDER_NONE),
      _launcher([](const wxString& url) { wxLaunchDefaultBrowser(url); }) {
    SetBackgroundColour(wxColour(palette::ITEM_BG));
    SetForegroundColour(wxColour(palette::TEXT));
    EnableCheckBoxes(true);
    for (int i = 0; i < static_cast<int>(std::size(COLUMNS)); ++i) {
        _wanted.push_back(_base_width(i));
        InsertColumn(i, COLUMNS[i].header, wxLIST_FORMAT_LEFT, _wanted.back());
    }

    Bind(wxEVT_LIST_KEY_DOWN, &AudiothekResultList::_on_key_down, this);
    Bind(wxEVT_LIST_ITEM_ACTIVATED, &AudiothekResultList::_on_activated, this);
    Bind(wxEVT_LIST_ITEM_CHECKED, &AudiothekResultList::_on_check_event, this);
    Bind(wxEVT_LIST_ITEM_UNCHECKED, &AudiothekResultList::_on_check_event, this);
    Bind(wxEVT_SIZE, &AudiothekResultList::_on_size, this);
    Bind(wxEVT_DPI_CHANGED, &AudiothekResultList::_on_dpi_changed, this);
}

void AudiothekResultList::populate(const std::vector<catalogue::Episode>& entries,
                                   long start_number) {
    Freeze();
    DeleteAllItems();
    _entries = entries;
    for (long i = 0; i < static_cast<long>(_entries.size()); ++i) {
        const catalogue::Episode& e = _entries[i];
        InsertItem(i, wxString::Format("%ld", start_number + i));
        SetItem(i, COL_STATION, utf8(e.station));
        SetItem(i, COL_SHOW, utf8(e.show));
        SetItem(i, COL_TITLE, utf8(e.title));
        SetItem(i, COL_DATE, utf8(e.publish_date));
        SetItem(i, COL_LENGTH, utf8(fmt_duration(e.duration)));
        SetItem(i, COL_DL, e.url.empty() ? wxString() : wxString(L"✓"));
        SetItem(i, COL_STATUS, wxString());
    }
    _first_number = start_number;
    _fit_columns();
    if (GetItemCount() > 0) {
        const long mask = wxLIST_STATE_FOCUSED | wxLIST_STATE_SELECTED;
        SetItemState(0, mask, mask);
        EnsureVisible(0);
    }
    Thaw();
}

int AudiothekResultList::_base_width(int col) const {
    return column_width(FromDIP(COLUMNS[col].width), GetTextExtent(COLUMNS[col].header).x,
                        FromDIP(CELL_MARGINS));
}

// The columns of numbers, dates, lengths, marks and status keep their width
// while the page's texts fit, and grow to fit them otherwise: at a larger
// font "2023-09-30" does not fit in 90 px, nor "100" beside a GTK box in
// 45 px. The columns of names and titles keep theirs, give way when the list
// is too narrow, and shorten their texts.
void AudiothekResultList::_fit_columns() {
    int number = 0;
    int widest[std::size(COLUMNS)] = {};
    for (long i = 0; i < GetItemCount(); ++i) {
        number = std::max(number, GetTextExtent(wxString::Format("%ld", _first_number + i)).x);
        for (int col : {COL_DATE, COL_LENGTH, COL_DL, COL_STATUS})
            widest[col] = std::max(widest[col], GetTextExtent(GetItemText(i, col)).x);
    }
    for (int col = 0; col < static_cast<int>(std::size(COLUMNS)); ++col) _wanted[col] = _base_width(col);
    const int box = wxRendererNative::Get().GetCheckBoxSize(this).x;
    _wanted[COL_NR] = column_width(_wanted[COL_NR], number > 0 ? box + number : 0, FromDIP(NUMBER_CELL_MARGINS));
    for (int col : {COL_DATE, COL_LENGTH, COL_DL, COL_STATUS})
        _wanted[col] = column_width(_wanted[col], widest[col], FromDIP(CELL_MARGINS));
    _apply_widths();
}

int AudiothekResultList::room() const {
    // The vertical scroll bar comes and goes with the rows: its room is kept
    // either way, so a full page does not push the status out of view.
    const int bar = std::max(0, wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this));
    return std::min(GetClientSize().x, GetSize().x - bar);
}

std::vector<GivesWay> AudiothekResultList::giving_way() const {
    const int average = GetCharWidth();
    std::vector<GivesWay> columns;
    for (const auto& g : GIVE_WAY) columns.push_back({g.column, g.chars * average + FromDIP(CELL_MARGINS)});
    return columns;
}

void AudiothekResultList::_apply_widths() {
    const int room = this->room();
    if (room <= 0) return;  // not laid out yet
    const std::vector<int> widths = columns_for_room(_wanted, giving_way(), room);
    for (int col = 0; col < static_cast<int>(widths.size()); ++col)
        if (GetColumnWidth(col) != widths[col]) SetColumnWidth(col, widths[col]);
}

void AudiothekResultList::_on_size(wxSizeEvent& event) {
    _apply_widths();
    event.Skip();
}

// At a new scale the fonts and design widths are new: the widths are found
// afresh. Not skipped, or the toolkit would scale the new widths once more.
void AudiothekResultList::_on_dpi_changed(wxDPIChangedEvent&) {
    _fit_columns();
}

// A status text widens its column when it does not fit; the next page starts afresh.
void AudiothekResultList::_set_status(long idx, const wxString& text) {
    SetItem(idx, COL_STATUS, text);
    const int needed = column_width(_base_width(COL_STATUS), GetTextExtent(text).x, FromDIP(CELL_MARGINS));
    if (needed <= _wanted[COL_STATUS]) return;
    _wanted[COL_STATUS] = needed;
    _apply_widths();
}

std::vector<long> AudiothekResultList::get_checked_indices() const {
    std::vector<long> checked;
    for (long i = 0, n = GetItemCount(); i < n; ++i)
        if (IsItemChecked(i)) checked.push_back(i);
    return checked;
}

void AudiothekResultList::set_all_checked(bool state) {
    for (long i = 0, n = GetItemCount(); i < n; ++i) _set_checked(i, state);
}

void AudiothekResultList::_set_checked(long idx, bool state) {
    if (IsItemChecked(idx) == state) return;  // one event per real change
    const unsigned long before = _check_events;
    CheckItem(idx, state);
    if (_check_events != before) return;
    // This toolkit port kept quiet: tell the window ourselves.
    wxListEvent event(state ? wxEVT_LIST_ITEM_CHECKED : wxEVT_LIST_ITEM_UNCHECKED, GetId());
    event.SetEventObject(this);
    event.SetIndex(idx);
    GetEventHandler()->ProcessEvent(event);
}

void AudiothekResultList::_on_check_event(wxListEvent& event) {
    ++_check_events;
    event.Skip();
}

catalogue::Episode AudiothekResultList::get_entry(long idx) const {
    if (idx < 0 || idx >= static_cast<long>(_entries.size())) return {};
    return _entries[idx];
}

void AudiothekResultList::mark_status(long idx, const wxString& text) {
    CallAfter([this, idx, text] {
        if (idx >= 0 && idx < GetItemCount()) _set_status(idx, text);
    });
}

wxString AudiothekResultList::_browser_address(long idx) const {
    if (idx < 0 || idx >= GetItemCount()) return {};
    const catalogue::Episode e = get_entry(idx);
    const wxString url = utf8(e.website.empty() ? e.play_url : e.website);
    return is_web_address(url) ? url : wxString();
}

void AudiothekResultList::_launch(const wxString& url) const {
    if (_launcher) _launcher(url);
}

void AudiothekResultList::_open_in_browser(long idx) {
    const wxString url = _browser_address(idx);
    if (url.empty()) return;
    _launch(url);
    _set_status(idx, L"Wird gespielt");
}

// A double click (or Windows' own Enter) opens the row; its mark comes posted.
void AudiothekResultList::_on_activated(wxListEvent& event) {
    const long idx = event.GetIndex();
    const wxString url = _browser_address(idx);
    if (url.empty()) return;
    _launch(url);
    mark_status(idx, L"Wird gespielt");
}

long AudiothekResultList::focused_row() const {
    return GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
}

bool AudiothekResultList::take_key(int key_code, int modifiers) {
    switch (list_key_action(key_code, modifiers)) {
        case ListKeyAction::toggle_focused: {
            const long row = focused_row();
            if (row >= 0) _set_checked(row, !IsItemChecked(row));
            return true;  // also without a row: the control would activate one
        }
        case ListKeyAction::open_focused:
            _open_in_browser(focused_row());
            return true;
        case ListKeyAction::pass_on:
            break;
    }
    return false;
}

void AudiothekResultList::_on_key_down(wxListEvent& event) {
    // The list event carries no modifiers: ask the keyboard.
    const int modifiers = (wxGetKeyState(WXK_CONTROL) ? wxMOD_CONTROL : 0) |
                          (wxGetKeyState(WXK_ALT) ? wxMOD_ALT : 0);
    if (!take_key(event.GetKeyCode(), modifiers)) event.Skip();
}

}  // namespace ui
