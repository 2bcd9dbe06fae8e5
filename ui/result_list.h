#pragma once

#include "catalogue/episode.h"
#include "ui/sizing.h"

#include <functional>
#include <vector>
#include <wx/listctrl.h>

namespace ui {

// Opens an address in the user's browser; replaceable so tests can watch it.
using BrowserLauncher = std::function<void(const wxString& url)>;

// True for http and https addresses (scheme compared without regard to case).
bool is_web_address(const wxString& url);

// One page of episodes as rows with check boxes.
class AudiothekResultList : public wxListCtrl {
public:
    enum Column { COL_NR, COL_STATION, COL_SHOW, COL_TITLE, COL_DATE, COL_LENGTH, COL_DL, COL_STATUS };

    explicit AudiothekResultList(wxWindow* parent);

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

    long focused_row() const;

    // Space and Enter by list_key_action, ahead of the control's own handling;
    // true when the key was taken.
    bool take_key(int key_code, int modifiers);

    // The widths the columns would take with room enough (at least their
    // design widths, and what the page's numbers, dates, lengths, marks and
    // status texts need), and the room they have: the list's client width,
    // less a vertical scroll bar's.
    const std::vector<int>& wanted_widths() const { return _wanted; }
    int room() const;
    // The columns that give way when the room is short, in turn, each with
    // its least width at the list's font.
    std::vector<GivesWay> giving_way() const;

private:
    void _on_key_down(wxListEvent& event);
    void _on_activated(wxListEvent& event);
    void _on_check_event(wxListEvent& event);
    void _on_size(wxSizeEvent& event);
    void _on_dpi_changed(wxDPIChangedEvent& event);
    void _set_checked(long idx, bool state);
    int _base_width(int col) const;
    void _fit_columns();
    void _apply_widths();

    std::vector<catalogue::Episode> _entries;
    long _first_number = 1;
    std::vector<int> _wanted;
    BrowserLauncher _launcher;
    unsigned long _check_events = 0;  // tells whether the toolkit raised the event itself
};

}  // namespace ui
