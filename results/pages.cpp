/*
 * Keeps the hits of one search as a single list and shows a window of PAGE_SIZE records on it.
 * When start_search or page_next returns Step::search or Step::fetch, it has raised a busy flag
 * that blocks paging and new searches until search_done, fetch_done or search_failed lowers it. A
 * fetch delivers the whole list anew, not just the added records. run_search_thread searches on
 * its own thread and hands the outcome to post.
 */
#include "results/pages.h"

#include "text/utf8.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace results {
namespace {

// The same episode in two lists: what a page fetch keeps of a record.
std::string identity(const catalogue::Episode& e) {
    // The separator keeps field borders apart: without it "ab" + "c" and "a" + "bc" would give the
    // same key.
    return e.url + '\x1f' + e.show + '\x1f' + e.title + '\x1f' + e.publish_date;
}

std::string number(std::size_t n) { return std::to_string(n); }

}  // namespace

Pages::Step Pages::start_search(std::string_view term, bool downloading) {
    if (_searching || _fetching || downloading) return Step::nothing;
    std::string trimmed = text::trim(term);
    // Checked before anything is cleared, so a blank term leaves the earlier results and marks in
    // place.
    if (trimmed.empty()) return Step::ask_term;
    _query = std::move(trimmed);
    _all.clear();
    _page = 0;
    _no_more = false;
    _loaded = false;
    _marks.clear();
    _searching = true;
    return Step::search;
}

void Pages::search_done(std::vector<catalogue::Episode> entries) {
    _all = std::move(entries);
    _page = 0;
    _loaded = true;
    _searching = false;
}

Pages::Fetched Pages::fetch_done(std::vector<catalogue::Episode> entries) {
    _fetching = false;
    // A list that has not grown is taken as the end of the hits; it is dropped and the old one
    // stays.
    if (entries.size() <= _all.size()) {
        _no_more = true;
        if (!next_page_has_records()) return Fetched::no_more;
        // The end is known now, and the next page is already loaded.
        ++_page;
        return Fetched::end_next;
    }
    // Move on only from a full page; a partial page fills up in place.
    const bool page_was_full = _all.size() >= static_cast<std::size_t>(_page + 1) * PAGE_SIZE;
    // page_was_full had to be taken from the old list. Were PAGE_SIZE 10, going from 7 to 15
    // records would stay on page 0, now full; going from 10 to 15 would move to page 1 with
    // records 11 to 15.
    _all = std::move(entries);
    if (page_was_full) ++_page;
    return Fetched::show;
}

// A failed search leaves _loaded false, so page_next does nothing; a failed fetch keeps list and
// page, so page_next can ask again.
void Pages::search_failed(bool is_new_search) {
    if (is_new_search)
        _searching = false;
    else
        _fetching = false;
}

Pages::Step Pages::page_prev() {
    if (_searching || _fetching || _page == 0) return Step::bell;
    --_page;
    return Step::show;
}

Pages::Step Pages::page_next(bool downloading) {
    // Before the first search, and after a failed one, nothing is loaded to page through.
    if (_searching || _fetching || !_loaded) return Step::nothing;
    // A partly filled next page counts only once the end is known. Were PAGE_SIZE 10, page 0 of 15
    // records would lead to a fetch first, and to page 1 only with _no_more set.
    if (next_page_is_full() || (_no_more && next_page_has_records())) {
        ++_page;
        return Step::show;
    }
    if (_no_more) return Step::bell;
    if (downloading) return Step::nothing;
    _fetching = true;
    return Step::fetch;
}

bool Pages::next_page_has_records() const {
    return _all.size() > static_cast<std::size_t>(_page + 1) * PAGE_SIZE;
}

bool Pages::next_page_is_full() const {
    return _all.size() >= static_cast<std::size_t>(_page + 2) * PAGE_SIZE;
}

std::size_t Pages::page_start() const {
    return std::min(static_cast<std::size_t>(_page) * PAGE_SIZE, _all.size());
}

std::span<const catalogue::Episode> Pages::page_records() const {
    const std::size_t start = page_start();
    const std::size_t end = std::min(start + PAGE_SIZE, _all.size());
    return std::span<const catalogue::Episode>(_all).subspan(start, end - start);
}

std::string Pages::page_info() const {
    if (_all.empty()) return "Keine Treffer";
    const std::size_t start = page_start();
    return "Treffer " + number(start + 1) + "–" + number(start + page_records().size()) + " von " +
           number(_all.size()) + (_no_more ? "" : "+");
}

std::string Pages::status_text() const {
    const std::size_t start = page_start();
    return "Suche „" + _query + "“ – Treffer " + number(start + 1) + "–" +
           number(start + page_records().size());
}

void Pages::set_mark(const catalogue::Episode& record, download::EpisodeState state) {
    _marks[identity(record)] = state;
}

std::optional<download::EpisodeState> Pages::mark_of(const catalogue::Episode& record) const {
    const auto it = _marks.find(identity(record));
    if (it == _marks.end()) return std::nullopt;
    return it->second;
}

std::string mark_text(download::EpisodeState state) {
    using download::EpisodeState;
    switch (state) {
        case EpisodeState::loading: return "Lädt…";
        case EpisodeState::converting: return "Konvertiert…";
        case EpisodeState::done: return "✓ Fertig";
        case EpisodeState::present: return "✓ Vorhanden";
        case EpisodeState::failed: return "✗ Fehler";
    }
    return {};
}

void run_search_thread(SearchFn search, Post post, std::string query, int n,
                       std::function<void(std::vector<catalogue::Episode>)> on_done,
                       std::function<void(const std::string&)> on_error) {
    std::thread([search = std::move(search), post = std::move(post), query = std::move(query), n,
                 on_done = std::move(on_done), on_error = std::move(on_error)] {
        try {
            auto entries = search(query, n);
            post([on_done, entries = std::move(entries)]() mutable { on_done(std::move(entries)); });
        } catch (const std::exception& e) {
            // The text is copied into the task, because the exception may be gone by the time the
            // task runs.
            post([on_error, msg = error_text(e.what())] { on_error(msg); });
        } catch (...) {
            post([on_error] { on_error("Unbekannter Fehler"); });
        }
    }).detach();
}

std::string error_text(const char* what) { return text::valid_utf8(what); }

std::string ticker_text(int tick) {
    static const char* const DOTS[] = {".", "..", "..."};
    return std::string("Suche läuft") + DOTS[tick % 3] + "  (bitte warten)";
}

// Wraps below 100: tick 14 gives 98, tick 15 gives 5.
int ticker_gauge(int tick) { return tick * 7 % 100; }

}  // namespace results
