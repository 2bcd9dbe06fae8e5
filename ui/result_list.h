#pragma once

#include "catalogue/episode.h"
#include "ui/sizing.h"

#include <functional>
#include <vector>
#include <wx/listctrl.h>  // wxListEvent: the list's checked and activated events on every system
#ifdef __WXGTK__
#include <wx/dataview.h>
#endif

namespace ui {

// Opens an address in the user's browser; replaceable so tests can watch it.
using BrowserLauncher = std::function<void(const wxString& url)>;

// True for http and https addresses (scheme compared without regard to case).
bool is_web_address(const wxString& url);

// What the list is drawn by. On Windows the native list view with check
// boxes, which screen readers read; on GTK wxListCtrl is wx's own drawing,
// which shows them nothing, so there GTK's tree view is used, with a column of
// native toggles in front of the numbers.
#ifdef __WXGTK__
using ResultListBase = wxDataViewCtrl;
#else
using ResultListBase = wxListCtrl;
#endif

// One page of episodes as rows with check boxes. The same calls on either
// system: rows by index, the columns below, a box per row. A change of a box
// reaches the window as wxEVT_LIST_ITEM_CHECKED or _UNCHECKED, a double click
// as wxEVT_LIST_ITEM_ACTIVATED, both wxListEvents with the row's index.
class AudiothekResultList : public ResultListBase {
public:
    enum Column { COL_NR, COL_STATION, COL_SHOW, COL_TITLE, COL_DATE, COL_LENGTH, COL_DL, COL_STATUS };

    explicit AudiothekResultList(wxWindow* parent);
    ~AudiothekResultList() override;

    void populate(const std::vector<catalogue::Episode>& entries, long start_number = 1);
    std::vector<long> get_checked_indices() const;
    void set_all_checked(bool state);
    catalogue::Episode get_entry(long idx) const;
    void mark_status(long idx, const wxString& text);
    // Writes the status at once (on the user-interface thread), widening its column to fit.
    void _set_status(long idx, const wxString& text);
    void _open_in_browser(long idx);

    // The row's web address when it may be opened, else empty.
    wxString _browser_address(long idx) const;
    void _launch(const wxString& url) const;
    void set_browser_launcher(BrowserLauncher launcher) { _launcher = std::move(launcher); }

    // The row with the keyboard focus (the one Enter opens), or -1.
    long focused_row() const;
    // Focuses and selects row, or leaves no row focused for -1.
    void set_focused_row(long row);
    long selected_row() const;

    // Space and Enter by list_key_action, ahead of the control's own handling;
    // true when the key was taken.
    bool take_key(int key_code, int modifiers);

    // The columns of the table above, by index.
    int column_count() const;
    wxString column_header(int col) const;
    bool single_selection() const;

    // The widths the columns would take with room enough (at least their
    // design widths, and what the page's numbers, dates, lengths, marks and
    // status texts need), and the room they have: the list's client width,
    // less a vertical scroll bar's (and on GTK less the boxes' column).
    const std::vector<int>& wanted_widths() const { return _wanted; }
    int room() const;
    // The columns that give way when the room is short, in turn, each with
    // its least width at the list's font.
    std::vector<GivesWay> giving_way() const;

#ifdef __WXGTK__
    // What wxListCtrl offers and the window and its tests use, by row index.
    int GetItemCount() const;
    wxString GetItemText(long row, int col = 0) const;
    bool IsItemChecked(long row) const;
    // Sets the box and, when it changed, raises the checked or unchecked event.
    void CheckItem(long row, bool state);
    bool HasCheckBoxes() const { return true; }
    int GetColumnWidth(int col) const;
    bool SetColumnWidth(int col, int width);
    bool EnsureVisible(long row);
    // The row's cells from the "Nr." column on, in client coordinates.
    bool GetItemRect(long row, wxRect& rect) const;
    // The tree view scrolls in a GtkScrolledWindow, which wx does not ask.
    int GetScrollPos(int orient) const override;
    int GetScrollThumb(int orient) const override;
    int GetScrollRange(int orient) const override;
    void OnInternalIdle() override;
#endif

private:
    void _show_rows();
    void _set_cell(long row, int col, const wxString& text);
    void _on_activated(wxListEvent& event);
    void _on_size(wxSizeEvent& event);
    void _on_dpi_changed(wxDPIChangedEvent& event);
    void _set_checked(long idx, bool state);
    void _raise_check_event(long idx, bool state);
    int _base_width(int col) const;
    // Room the "Nr." cell needs besides its number (a box drawn in it, margins).
    int _number_cell_extra() const;
    void _fit_columns();
    void _apply_widths();

    std::vector<catalogue::Episode> _entries;
    long _first_number = 1;
    std::vector<int> _wanted;
    BrowserLauncher _launcher;

#ifdef __WXGTK__
    class Rows;
    friend class Rows;
    void _on_dv_activated(wxDataViewEvent& event);
    void _on_key_down(wxKeyEvent& event);
    void _toggled_by_user(long row);
    int _box_column_width() const;

    Rows* _rows = nullptr;  // owned by the control once associated
    std::vector<std::vector<wxString>> _cells;
    std::vector<bool> _checked;
#else
    void _on_key_down(wxListEvent& event);
    void _on_check_event(wxListEvent& event);
    unsigned long _check_events = 0;  // tells whether the toolkit raised the event itself
#endif
};

}  // namespace ui
