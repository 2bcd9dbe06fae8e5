#pragma once

// The results of a search as pages of 50: what is loaded, which page is
// shown, what Page Up and Page Down do, what a finished search or page fetch
// does to the pages, and the texts that describe them. Plain data, used on
// the user-interface thread only; the window asks it and draws.

#include "catalogue/episode.h"
#include "download/episode_state.h"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace results {

inline constexpr int PAGE_SIZE = 50;

class Pages {
public:
    // What a command asks the window to do.
    enum class Step {
        nothing,  // refused without a word
        search,   // start the new search with the limit PAGE_SIZE; it is marked as running
        show,     // draw the current page (it may be another one now)
        fetch,    // start a page fetch with fetch_limit(); the fetch is marked as running
        bell,     // ring the bell, nothing else
        ask_term, // the term is blank: ask for one
    };
    // What a finished page fetch asks the window to do.
    enum class Fetched {
        show,     // draw the current page
        no_more,  // "Keine weiteren Treffer gefunden.", disable the next button, ring the bell
        end_next, // nothing new, but the next page is loaded: show it and focus the list
    };

    // A new search for `term` (trimmed here). A blank term, or a search,
    // fetch or download already running, starts nothing; otherwise the loaded
    // records, the page, the end and the marks are cleared and the search runs.
    Step start_search(std::string_view term, bool downloading);
    // The new search's records arrived: the first page is to be shown.
    void search_done(std::vector<catalogue::Episode> entries);
    // A page fetch's records arrived; it replaces the loaded ones only when it
    // brings more.
    Fetched fetch_done(std::vector<catalogue::Episode> entries);
    // The search or fetch failed; a failed new search leaves nothing loaded.
    void search_failed(bool is_new_search);

    Step page_prev();
    Step page_next(bool downloading);

    bool is_searching() const { return _searching; }
    bool is_fetching() const { return _fetching; }
    const std::string& query() const { return _query; }
    // The limit of the page fetch that Page Down starts.
    int fetch_limit() const { return static_cast<int>(_all.size()) + PAGE_SIZE; }

    // The page shown.
    int current_page() const { return _page; }
    std::size_t page_start() const;  // position of its first record in the whole list
    std::span<const catalogue::Episode> page_records() const;
    std::size_t total() const { return _all.size(); }
    bool no_more_results() const { return _no_more; }
    bool prev_enabled() const { return _page > 0; }
    bool next_enabled() const { return !_no_more || next_page_has_records(); }
    // "Treffer a–b von n+" (no "+" once the end is known), or "Keine Treffer".
    std::string page_info() const;
    // "Suche „query“ – Treffer a–b"
    std::string status_text() const;

    // The state a download job gave an episode, for the status column (its
    // words: mark_text). Marks belong to the episode, not to a row: a page
    // fetch that moves a record moves its mark with it, and a new search
    // clears them all.
    void set_mark(const catalogue::Episode& record, download::EpisodeState state);
    // The mark of the record; nullopt while the job has given it none.
    std::optional<download::EpisodeState> mark_of(const catalogue::Episode& record) const;

private:
    bool next_page_has_records() const;
    bool next_page_is_full() const;

    std::vector<catalogue::Episode> _all;
    int _page = 0;
    bool _no_more = false;
    bool _loaded = false;  // a search for _query has succeeded
    bool _searching = false;
    bool _fetching = false;
    std::string _query;
    std::map<std::string, download::EpisodeState> _marks;  // by the record's identity
};

// The status column's words for an episode's state: "Lädt…",
// "Konvertiert…", "✓ Fertig", "✓ Vorhanden", "✗ Fehler". The only place
// that makes them; nothing reads them back.
std::string mark_text(download::EpisodeState state);

using SearchFn = std::function<std::vector<catalogue::Episode>(const std::string& query, int max_results)>;
// Runs fn on the user-interface thread while the window lives; from any thread.
using Post = std::function<void(std::function<void()>)>;

// Runs search(query, n) on a thread of its own and posts the outcome: the
// records to on_done, or the failure's text (as UTF-8) to on_error.
void run_search_thread(SearchFn search, Post post, std::string query, int n,
                       std::function<void(std::vector<catalogue::Episode>)> on_done,
                       std::function<void(const std::string&)> on_error);

// A failure's text as UTF-8 (text::valid_utf8), so a stray byte never
// blanks the text out.
std::string error_text(const char* what);

// The ticker's text after `tick` ticks: "Suche läuft" with one to three dots.
std::string ticker_text(int tick);
// The ticker's gauge after `tick` ticks.
int ticker_gauge(int tick);

}  // namespace results
