#pragma once

#include "catalogue/episode.h"
#include "download/job.h"
#include "ui/result_list.h"
#include "ui/taskbar_progress.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <wx/frame.h>
#include <wx/timer.h>

class wxButton;
class wxCheckBox;
class wxChoice;
class wxGauge;
class wxPanel;
class wxSizer;
class wxStaticText;
class wxTextCtrl;

namespace ui {

inline constexpr int PAGE_SIZE = 50;

using SearchFn = std::function<std::vector<catalogue::Episode>(const std::string& query, int max_results)>;

// What the window reaches outside itself; tests replace these.
struct WindowServices {
    SearchFn search;            // runs on the search thread; default: the catalogue search
    BrowserLauncher open_url;   // default: the system's browser
    std::function<void()> bell; // default: the system bell
    download::Downloader download;  // runs on the download thread; default: the media downloader
    std::function<download::LocalDate()> today;  // default: the local calendar date
    std::function<void(const std::filesystem::path& wav)> play_sound;  // default: play_wav
    std::function<std::shared_ptr<TaskbarButton>(wxFrame&)> taskbar;  // default: system_taskbar_button
};
WindowServices default_services();

// Starts playing a WAV file without waiting for its end; any failure is ignored.
void play_wav(const std::filesystem::path& wav);

class Sendefang : public wxFrame {
public:
    explicit Sendefang(WindowServices services = default_services());

    // User commands (bound to buttons and keys).
    virtual void on_search(wxCommandEvent& event);
    virtual void on_page_prev(wxCommandEvent& event);
    virtual void on_page_next(wxCommandEvent& event);
    virtual void on_download(wxCommandEvent& event);
    void on_open_browser(wxCommandEvent& event);
    void on_sel_all(wxCommandEvent& event);
    void on_sel_none(wxCommandEvent& event);
    void on_browse(wxCommandEvent& event);

    void _status(const wxString& msg, std::optional<double> v = std::nullopt);
    void _upd_sel();

    // Download job steps (ui/download_job.cpp).
    void _done(std::size_t total, const wxString& folder);
    void _play_done_sound();

    // Window state.
    bool is_searching = false;
    bool is_downloading = false;
    bool _page_fetching = false;
    std::vector<catalogue::Episode> _all_results;
    int _current_page = 0;
    bool _no_more_results = false;
    std::string _current_query;
    int _tick = 0;
    JobProgress _job_progress;  // the running job on the taskbar button

    // Widgets.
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

    // Search and paging steps.
    void _start_timer();
    void _stop_timer();
    void _populate(std::vector<catalogue::Episode> entries, bool is_new_search);
    void _search_err(const wxString& msg, bool is_new_search);
    void _show_current_page();
    void _fetch_more_results();
    bool search_timer_armed() const { return _search_timer.IsRunning(); }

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

    wxPanel* _band(wxPanel* root, wxSizer* column, const char* colour);
    wxButton* _btn(wxWindow* p, const wxString& label, Handler handler, bool accent = false);
    wxStaticText* _lbl(wxWindow* p, const wxString& t);
    void _sc(wxWindow* c);

    void _on_check(wxListEvent& event);
    void _on_activate(wxListEvent& event);
    void _on_char_hook(wxKeyEvent& event);
    void _on_search_tick(wxTimerEvent& event);

    // Search thread body: plain data in, results posted back through the window handle.
    static void _search_t(SearchFn search, std::weak_ptr<Sendefang*> window, std::string query,
                          int n, bool is_new_search);
    void _start_search_thread(int n, bool is_new_search);
    // Download thread body: the work list and parameters only, reports posted back.
    static void _dl_t(download::Downloader download, std::weak_ptr<Sendefang*> window,
                      download::WorkList selections, download::Params params);
    bool _next_page_has_records() const;
    void _update_next_button();
    void _bell() const;

    WindowServices _services;
    wxTimer _search_timer;
    unsigned _ticker_generation = 0;  // ticks of a stopped ticker are dropped
    bool _query_loaded = false;       // a search for _current_query has succeeded
    std::shared_ptr<Sendefang*> _handle;  // expires with the window, before its widgets go
};

}  // namespace ui
