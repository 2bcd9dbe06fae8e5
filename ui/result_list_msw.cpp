// The result list as wxListCtrl: Windows' native list view with check boxes,
// which screen readers read. (Built wherever wx is not GTK.)
#include "ui/result_list.h"

#include "ui/palette.h"
#include "ui/result_list_columns.h"

#include <wx/renderer.h>
#include <wx/utils.h>

namespace ui {
namespace {

using namespace result_columns;

// Room column 0 needs besides the box and the number: the generic list keeps 5 px
// on either side of the box and 10 px around the text; the native one less.
constexpr int NUMBER_CELL_MARGINS = 20;

}  // namespace

AudiothekResultList::AudiothekResultList(wxWindow* parent)
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                 wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_HRULES | wxBORDER_NONE),
      _launcher([](const wxString& url) { wxLaunchDefaultBrowser(url); }) {
    SetBackgroundColour(wxColour(palette::ITEM_BG));
    SetForegroundColour(wxColour(palette::TEXT));
    EnableCheckBoxes(true);
    for (int i = 0; i < COUNT; ++i) {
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

AudiothekResultList::~AudiothekResultList() = default;

void AudiothekResultList::_show_rows() {
    DeleteAllItems();
    for (long i = 0; i < static_cast<long>(_entries.size()); ++i) {
        const std::vector<wxString> texts = row_texts(_entries[i], _first_number + i);
        InsertItem(i, texts[COL_NR]);
        for (int col = COL_STATION; col < COUNT; ++col) SetItem(i, col, texts[col]);
    }
}

void AudiothekResultList::_set_cell(long row, int col, const wxString& text) {
    SetItem(row, col, text);
}

int AudiothekResultList::_number_cell_extra() const {
    return wxRendererNative::Get().GetCheckBoxSize(const_cast<AudiothekResultList*>(this)).x +
           FromDIP(NUMBER_CELL_MARGINS);
}

long AudiothekResultList::focused_row() const {
    return GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
}

long AudiothekResultList::selected_row() const {
    return GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
}

void AudiothekResultList::set_focused_row(long row) {
    const long mask = wxLIST_STATE_FOCUSED | wxLIST_STATE_SELECTED;
    if (row >= 0 && row < GetItemCount()) {
        SetItemState(row, mask, mask);
        return;
    }
    for (long i = 0, n = GetItemCount(); i < n; ++i) SetItemState(i, 0, mask);
}

bool AudiothekResultList::single_selection() const { return HasFlag(wxLC_SINGLE_SEL); }

void AudiothekResultList::_set_checked(long idx, bool state) {
    if (IsItemChecked(idx) == state) return;  // one event per real change
    const unsigned long before = _check_events;
    CheckItem(idx, state);
    if (_check_events != before) return;
    // This toolkit port kept quiet: tell the window ourselves.
    _raise_check_event(idx, state);
}

void AudiothekResultList::_on_check_event(wxListEvent& event) {
    ++_check_events;
    event.Skip();
}

void AudiothekResultList::_on_key_down(wxListEvent& event) {
    // The list event carries no modifiers: ask the keyboard.
    const int modifiers = (wxGetKeyState(WXK_CONTROL) ? wxMOD_CONTROL : 0) |
                          (wxGetKeyState(WXK_ALT) ? wxMOD_ALT : 0);
    if (!take_key(event.GetKeyCode(), modifiers)) event.Skip();
}

}  // namespace ui
