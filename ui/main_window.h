#pragma once

// The main window: a view over the result pages and the download runner. It
// lays out the controls, routes keys and draws what the models say.

#include "catalogue/episode.h"
#include "config/paths.h"
#include "download/runner.h"
#include "results/pages.h"
#include "ui/result_list.h"
#include "ui/taskbar_progress.h"
#include "ui/search_ticker.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <wx/frame.h>

class wxButton;
class wxCheckBox;
class wxChoice;
class wxGauge;
class wxPanel;
class wxSizer;
class wxStaticText;
class wxTextCtrl;

namespace ui {

using results::SearchFn;

// What the window reaches outside itself; app/services.cpp puts the real ones
// together, tests script them.
struct WindowServices {
    config::InstallPaths paths;  // where the download folder is kept and the chime lies
    SearchFn search;            // runs on the search thread
    BrowserLauncher open_url;
    std::function<void()> bell;
    download::Downloader download;  // runs on the download thread
    std::function<download::LocalDate()> today;
    std::function<void(const std::filesystem::path& wav)> play_sound;
    std::function<std::shared_ptr<TaskbarButton>(wxFrame&)> taskbar;  // may be empty: no button
};

class Sendefang : public wxFrame, private download::JobView {
public:
    explicit Sendefang(WindowServices services);

    // User commands (bound to buttons and keys).
    virtual void on_search(wxCommandEvent& event);
    virtual void on_page_prev(wxCommandEvent& event);
    virtual void on_page_next(wxCommandEvent& event);
    virtual void on_download(wxCommandEvent& event);
    void on_open_browser(wxCommandEvent& event);
    void on_sel_all(wxCommandEvent& event);
    void on_sel_none(wxCommandEvent& event);
    void on_browse(wxCommandEvent& event);

    // What the window shows, for reading and driving it.
    struct Controls {
        wxStaticText* sel_count;
        wxTextCtrl* search_text;
        wxButton* search_btn;
        wxStaticText* status_lbl;
        wxGauge* gauge;
        AudiothekResultList* result_list;
        wxButton* page_prev_btn;
        wxStaticText* page_info_lbl;
        wxButton* page_next_btn;
        wxChoice* format_choice;
        wxChoice* audio_choice;
        wxTextCtrl* folder_text;
        wxCheckBox* date_cb;
        wxButton* dl_btn;
    };
    Controls controls() const;

    // What runs, and what is loaded.
    bool is_searching() const { return _pages.is_searching(); }
    bool is_page_fetching() const { return _pages.is_fetching(); }
    bool is_downloading() const { return _downloads.is_downloading(); }
    const results::Pages& pages() const { return _pages; }
    bool search_timer_armed() const { return _ticker.armed(); }

private:
    using Handler = void (Sendefang::*)(wxCommandEvent&);

    void _build_ui();
    void _build_header(wxPanel* root, wxSizer* column);
    void _build_search_bar(wxPanel* root, wxSizer* column);
    void _build_status_bar(wxPanel* root, wxSizer* column);
    void _build_list(wxPanel* root, wxSizer* column);
    void _build_paging_bar(wxPanel* root, wxSizer* column);
    void _build_browser_bar(wxPanel* root, wxSizer* column);
    void _build_options_bar(wxPanel* root, wxSizer* column);
    void _build_folder_bar(wxPanel* root, wxSizer* column);
    void _build_action_bar(wxPanel* root, wxSizer* column);
    void _install_keys();
    void _size_to_screen();
    void _on_dpi_changed(wxDPIChangedEvent& event);
    wxButton* _btn(wxWindow* p, const wxString& label, Handler handler, bool accent = false);

    void _status(const wxString& msg, std::optional<double> v = std::nullopt);
    void _upd_sel();
    void _on_check(wxListEvent& event);
    void _on_char_hook(wxKeyEvent& event);

    // Search and paging: the pages decide, these draw.
    void _start_search_thread(int n, bool is_new_search);
    void _populate(std::vector<catalogue::Episode> entries, bool is_new_search);
    void _search_err(const wxString& msg, bool is_new_search);
    void _show_current_page();
    void _show_marks();
    void _bell() const;

    // The download job's reports.
    void job_status(const std::string& text, std::optional<double> gauge) override;
    void job_mark(const catalogue::Episode& record, download::EpisodeState state) override;
    void job_box(const std::string& message, const std::string& caption, download::BoxIcon icon) override;
    void job_done(std::size_t total, const std::string& folder) override;

    // Runs fn on this thread while the window is open; from any thread.
    download::Post _poster();

    wxStaticText* sel_count = nullptr;
    wxTextCtrl* search_text = nullptr;
    wxButton* search_btn = nullptr;
    wxStaticText* status_lbl = nullptr;
    wxGauge* gauge = nullptr;
    AudiothekResultList* result_list = nullptr;
    wxButton* page_prev_btn = nullptr;
    wxStaticText* page_info_lbl = nullptr;
    wxButton* page_next_btn = nullptr;
    wxChoice* format_choice = nullptr;
    wxChoice* audio_choice = nullptr;
    wxTextCtrl* folder_text = nullptr;
    wxCheckBox* date_cb = nullptr;
    wxButton* dl_btn = nullptr;
    wxPanel* _root = nullptr;  // holds every band

    WindowServices _services;
    JobProgress _job_progress;  // the running job on the taskbar button
    results::Pages _pages;
    SearchTicker _ticker;
    std::shared_ptr<Sendefang*> _handle;  // expires with the window, before its widgets go
    download::Runner _downloads;
};

}  // namespace ui
