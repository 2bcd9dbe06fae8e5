#include "ui/result_list.h"

#include "ui/duration.h"
#include "ui/list_keys.h"
#include "ui/palette.h"
#include "ui/utf8.h"

#include <algorithm>
#include <wx/renderer.h>
#include <wx/utils.h>

namespace ui {
namespace {

struct ColumnSpec {
    const wchar_t* header;
    int width;
};

constexpr ColumnSpec COLUMNS[] = {
    {L"Nr.", 45},   {L"Sender", 90}, {L"Sendung", 185}, {L"Titel", 310},
    {L"Datum", 90}, {L"Länge", 70},  {L"DL", 35},       {L"Status", 100},
};

// Room column 0 needs besides the box and the number: the generic list keeps 5 px
// on either side of the box and 10 px around the text; the native one less.
constexpr int NUMBER_CELL_MARGINS = 20;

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
    for (int i = 0; i < static_cast<int>(std::size(COLUMNS)); ++i)
        InsertColumn(i, COLUMNS[i].header, wxLIST_FORMAT_LEFT, COLUMNS[i].width);

    Bind(wxEVT_LIST_KEY_DOWN, &AudiothekResultList::_on_key_down, this);
    Bind(wxEVT_LIST_ITEM_ACTIVATED, &AudiothekResultList::_on_activated, this);
    Bind(wxEVT_LIST_ITEM_CHECKED, &AudiothekResultList::_on_check_event, this);
    Bind(wxEVT_LIST_ITEM_UNCHECKED, &AudiothekResultList::_on_check_event, this);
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
    _fit_number_column(start_number, static_cast<long>(_entries.size()));
    if (GetItemCount() > 0) {
        const long mask = wxLIST_STATE_FOCUSED | wxLIST_STATE_SELECTED;
        SetItemState(0, mask, mask);
        EnsureVisible(0);
    }
    Thaw();
}

// Column 0 keeps its width while the box and the widest number of the page fit,
// and grows to fit them otherwise ("100" does not fit in 45 px beside a GTK box).
void AudiothekResultList::_fit_number_column(long first_number, long count) {
    int widest = 0;
    for (long n = first_number; n < first_number + count; ++n)
        widest = std::max(widest, GetTextExtent(wxString::Format("%ld", n)).x);
    const int box = wxRendererNative::Get().GetCheckBoxSize(this).x;
    const int width = std::max(COLUMNS[COL_NR].width, box + widest + NUMBER_CELL_MARGINS);
    if (GetColumnWidth(COL_NR) != width) SetColumnWidth(COL_NR, width);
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
        if (idx >= 0 && idx < GetItemCount()) SetItem(idx, COL_STATUS, text);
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
    SetItem(idx, COL_STATUS, L"Wird gespielt");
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
