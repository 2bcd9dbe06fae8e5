// The result list as GTK's tree view (wxDataViewCtrl). wx's own list control
// is drawn by wx and offers a screen reader nothing; the tree view is read by
// Orca as a table: its rows, headers and cells, the focused row, and in the
// column of native toggles each row's check state.
#include "ui/result_list.h"

#include "ui/palette.h"
#include "ui/result_list_columns.h"

#include <algorithm>
#include <gtk/gtk.h>
#include <wx/renderer.h>
#include <wx/utils.h>

namespace ui {
namespace {

using namespace result_columns;

// The model's column of the boxes, after the columns of texts.
constexpr unsigned BOX_COLUMN = COUNT;

// Room the "Nr." cell needs besides its number: GTK's cell and its padding.
constexpr int NUMBER_CELL_MARGINS = 16;

}  // namespace

// The rows as the tree view asks for them: texts, and whether a box is checked.
class AudiothekResultList::Rows : public wxDataViewVirtualListModel {
public:
    explicit Rows(AudiothekResultList& list) : _list(list) {}

    unsigned int GetColumnCount() const override { return COUNT + 1; }
    wxString GetColumnType(unsigned int col) const override { return col == BOX_COLUMN ? "bool" : "string"; }

    void GetValueByRow(wxVariant& value, unsigned int row, unsigned int col) const override {
        if (row >= _list._cells.size()) {
            value = col == BOX_COLUMN ? wxVariant(false) : wxVariant(wxString());
        } else if (col == BOX_COLUMN) {
            value = static_cast<bool>(_list._checked[row]);
        } else {
            value = _list._cells[row][col];
        }
    }

    // Only the boxes can be changed in the view: a click on one.
    bool SetValueByRow(const wxVariant& value, unsigned int row, unsigned int col) override {
        if (col != BOX_COLUMN || row >= _list._checked.size()) return false;
        if (value.GetBool() != _list._checked[row]) _list._toggled_by_user(static_cast<long>(row));
        return true;
    }

private:
    AudiothekResultList& _list;
};

AudiothekResultList::AudiothekResultList(wxWindow* parent)
    : wxDataViewCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                     wxDV_SINGLE | wxDV_HORIZ_RULES | wxBORDER_NONE),
      _launcher([](const wxString& url) { wxLaunchDefaultBrowser(url); }) {
    SetBackgroundColour(wxColour(palette::ITEM_BG));
    SetForegroundColour(wxColour(palette::TEXT));
    _rows = new Rows(*this);
    AssociateModel(_rows);
    _rows->DecRef();  // the control holds it now

    // The boxes first, as Windows' list shows them, with no header of their own.
    auto* boxes = new wxDataViewToggleRenderer("bool", wxDATAVIEW_CELL_ACTIVATABLE);
    AppendColumn(new wxDataViewColumn(wxString(), boxes, BOX_COLUMN, _box_column_width(), wxALIGN_CENTER, 0));
    for (int i = 0; i < COUNT; ++i) {
        _wanted.push_back(_base_width(i));
        auto* text = new wxDataViewTextRenderer("string", wxDATAVIEW_CELL_INERT, wxALIGN_LEFT);
        text->EnableEllipsize(wxELLIPSIZE_END);
        AppendColumn(new wxDataViewColumn(COLUMNS[i].header, text, i, _wanted.back(), wxALIGN_LEFT,
                                          wxDATAVIEW_COL_RESIZABLE));
    }

    Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, &AudiothekResultList::_on_dv_activated, this);
    Bind(wxEVT_LIST_ITEM_ACTIVATED, &AudiothekResultList::_on_activated, this);
    Bind(wxEVT_KEY_DOWN, &AudiothekResultList::_on_key_down, this);
    Bind(wxEVT_SIZE, &AudiothekResultList::_on_size, this);
    Bind(wxEVT_DPI_CHANGED, &AudiothekResultList::_on_dpi_changed, this);
}

AudiothekResultList::~AudiothekResultList() = default;

// The headers only name the columns: no sorting, and no stop for Tab. wx
// makes each clickable once the tree view is realized, at an idle time.
void AudiothekResultList::OnInternalIdle() {
    wxDataViewCtrl::OnInternalIdle();
    for (unsigned col = 0; col < GetColumnCount(); ++col) {
        auto* column = GTK_TREE_VIEW_COLUMN(GetColumn(col)->GetGtkHandle());
        if (gtk_tree_view_column_get_clickable(column)) gtk_tree_view_column_set_clickable(column, FALSE);
    }
}

// The box and its margins; once the column stands, the width it has.
int AudiothekResultList::_box_column_width() const {
    if (GetColumnCount() > 0)
        return gtk_tree_view_column_get_fixed_width(GTK_TREE_VIEW_COLUMN(GetColumn(0)->GetGtkHandle()));
    return wxRendererNative::Get().GetCheckBoxSize(const_cast<AudiothekResultList*>(this)).x +
           FromDIP(CELL_MARGINS);
}

int AudiothekResultList::_number_cell_extra() const { return FromDIP(NUMBER_CELL_MARGINS); }

void AudiothekResultList::_show_rows() {
    _cells.clear();
    for (long i = 0; i < static_cast<long>(_entries.size()); ++i)
        _cells.push_back(row_texts(_entries[i], _first_number + i));
    _checked.assign(_cells.size(), false);
    _rows->Reset(static_cast<unsigned>(_cells.size()));
}

// A changed value alone is only redrawn; the row as changed also renews the
// text a screen reader reads from the cell.
void AudiothekResultList::_set_cell(long row, int col, const wxString& text) {
    _cells[row][col] = text;
    _rows->RowChanged(static_cast<unsigned>(row));
}

int AudiothekResultList::GetItemCount() const { return static_cast<int>(_cells.size()); }

wxString AudiothekResultList::GetItemText(long row, int col) const {
    if (row < 0 || row >= GetItemCount() || col < 0 || col >= COUNT) return {};
    return _cells[row][col];
}

bool AudiothekResultList::IsItemChecked(long row) const {
    return row >= 0 && row < GetItemCount() && _checked[row];
}

// The row as changed, not only its value: the tree view's accessible cells
// take a toggle's new state (and tell Orca) only then. Each real change is
// raised, as wx's own list does.
void AudiothekResultList::CheckItem(long row, bool state) {
    if (row < 0 || row >= GetItemCount() || _checked[row] == state) return;
    _checked[row] = state;
    _rows->RowChanged(static_cast<unsigned>(row));
    _raise_check_event(row, state);
}

void AudiothekResultList::_set_checked(long idx, bool state) { CheckItem(idx, state); }

void AudiothekResultList::_toggled_by_user(long row) {
    _set_checked(row, !IsItemChecked(row));
}

long AudiothekResultList::focused_row() const {
    const wxDataViewItem item = GetCurrentItem();
    if (!item.IsOk()) return -1;
    const long row = static_cast<long>(_rows->GetRow(item));
    return row < GetItemCount() ? row : -1;
}

long AudiothekResultList::selected_row() const {
    const wxDataViewItem item = GetSelection();
    return item.IsOk() ? static_cast<long>(_rows->GetRow(item)) : -1;
}

void AudiothekResultList::set_focused_row(long row) {
    if (row >= 0 && row < GetItemCount()) {
        const wxDataViewItem item = _rows->GetItem(static_cast<unsigned>(row));
        SetCurrentItem(item);
        Select(item);
        return;
    }
    UnselectAll();
    _rows->Reset(static_cast<unsigned>(GetItemCount()));  // the tree view forgets its cursor
}

bool AudiothekResultList::single_selection() const { return !HasFlag(wxDV_MULTIPLE); }

int AudiothekResultList::GetColumnWidth(int col) const {
    if (col < 0 || col >= COUNT) return 0;
    // What the column was given: GTK lets the last one reach to the edge.
    return gtk_tree_view_column_get_fixed_width(GTK_TREE_VIEW_COLUMN(GetColumn(col + 1)->GetGtkHandle()));
}

bool AudiothekResultList::SetColumnWidth(int col, int width) {
    if (col < 0 || col >= COUNT) return false;
    GetColumn(col + 1)->SetWidth(width);
    return true;
}

bool AudiothekResultList::EnsureVisible(long row) {
    if (row < 0 || row >= GetItemCount()) return false;
    wxDataViewCtrl::EnsureVisible(_rows->GetItem(static_cast<unsigned>(row)));
    return true;
}

bool AudiothekResultList::GetItemRect(long row, wxRect& rect) const {
    if (row < 0 || row >= GetItemCount()) return false;
    const wxDataViewItem item = _rows->GetItem(static_cast<unsigned>(row));
    const wxRect first = wxDataViewCtrl::GetItemRect(item, GetColumn(1));
    if (first.IsEmpty()) return false;
    int width = 0;
    for (int col = 0; col < COUNT; ++col) width += GetColumnWidth(col);
    rect = wxRect(first.x, first.y, width, first.height);
    return true;
}

namespace {
GtkAdjustment* adjustment(GtkWidget* scrolled, int orient) {
    return orient == wxHORIZONTAL ? gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(scrolled))
                                  : gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
}
}  // namespace

int AudiothekResultList::GetScrollPos(int orient) const {
    return static_cast<int>(gtk_adjustment_get_value(adjustment(m_widget, orient)));
}

int AudiothekResultList::GetScrollThumb(int orient) const {
    return static_cast<int>(gtk_adjustment_get_page_size(adjustment(m_widget, orient)));
}

int AudiothekResultList::GetScrollRange(int orient) const {
    GtkAdjustment* a = adjustment(m_widget, orient);
    return static_cast<int>(gtk_adjustment_get_upper(a) - gtk_adjustment_get_lower(a));
}

// A double click on a row reaches the window as on Windows.
void AudiothekResultList::_on_dv_activated(wxDataViewEvent& event) {
    if (!event.GetItem().IsOk()) return;
    wxListEvent activated(wxEVT_LIST_ITEM_ACTIVATED, GetId());
    activated.SetEventObject(this);
    activated.SetIndex(static_cast<long>(_rows->GetRow(event.GetItem())));
    GetEventHandler()->ProcessEvent(activated);
}

// The window's char hook takes Space and Enter first; this serves where no
// window routes them. Either way the tree view's own Space (select, or
// activate) and Enter never run.
void AudiothekResultList::_on_key_down(wxKeyEvent& event) {
    if (!take_key(event.GetKeyCode(), event.GetModifiers())) event.Skip();
}

}  // namespace ui
