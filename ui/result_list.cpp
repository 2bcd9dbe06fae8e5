// What the result list does on either system; result_list_msw.cpp and
// result_list_gtk.cpp hold what differs: the control that draws the rows.
#include "ui/result_list.h"

#include "text/duration.h"
#include "ui/list_keys.h"
#include "ui/result_list_columns.h"
#include "ui/sizing.h"
#include "ui/utf8.h"

#include <algorithm>
#include <wx/settings.h>

namespace ui {
namespace {

using namespace result_columns;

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

void AudiothekResultList::populate(const std::vector<catalogue::Episode>& entries,
                                   long start_number) {
    Freeze();
    _entries = entries;
    _first_number = start_number;
    _show_rows();
    _fit_columns();
    if (GetItemCount() > 0) {
        set_focused_row(0);
        EnsureVisible(0);
    }
    Thaw();
}

// The texts of row i of _entries, as _show_rows puts them in.
std::vector<wxString> row_texts(const catalogue::Episode& e, long number) {
    return {wxString::Format("%ld", number),
            utf8(e.station),
            utf8(e.show),
            utf8(e.title),
            utf8(e.publish_date),
            utf8(text::fmt_duration(e.duration)),
            e.url.empty() ? wxString() : wxString(L"✓"),
            wxString()};
}

int AudiothekResultList::column_count() const { return COUNT; }

wxString AudiothekResultList::column_header(int col) const {
    return col >= 0 && col < COUNT ? wxString(COLUMNS[col].header) : wxString();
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
    int widest[COUNT] = {};
    for (long i = 0; i < GetItemCount(); ++i) {
        number = std::max(number, GetTextExtent(wxString::Format("%ld", _first_number + i)).x);
        for (int col : {COL_DATE, COL_LENGTH, COL_DL, COL_STATUS})
            widest[col] = std::max(widest[col], GetTextExtent(GetItemText(i, col)).x);
    }
    for (int col = 0; col < COUNT; ++col) _wanted[col] = _base_width(col);
    _wanted[COL_NR] = column_width(_wanted[COL_NR], number, _number_cell_extra());
    for (int col : {COL_DATE, COL_LENGTH, COL_DL, COL_STATUS})
        _wanted[col] = column_width(_wanted[col], widest[col], FromDIP(CELL_MARGINS));
    _apply_widths();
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
    if (idx < 0 || idx >= GetItemCount()) return;
    _set_cell(idx, COL_STATUS, text);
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

void AudiothekResultList::_raise_check_event(long idx, bool state) {
    wxListEvent event(state ? wxEVT_LIST_ITEM_CHECKED : wxEVT_LIST_ITEM_UNCHECKED, GetId());
    event.SetEventObject(this);
    event.SetIndex(idx);
    GetEventHandler()->ProcessEvent(event);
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

int AudiothekResultList::room() const {
    // The vertical scroll bar comes and goes with the rows: its room is kept
    // either way, so a full page does not push the status out of view.
    const int bar = std::max(0, wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this));
#ifdef __WXGTK__
    const int boxes = _box_column_width();
#else
    const int boxes = 0;  // the native list draws the box in the numbers' cell
#endif
    return std::min(GetClientSize().x, GetSize().x - bar) - boxes;
}

}  // namespace ui
