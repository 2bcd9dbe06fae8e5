// The paging rules: what each command and each finished search does to the pages.
#include "results/pages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using catalogue::Episode;
using results::Pages;
using Step = Pages::Step;
using Fetched = Pages::Fetched;
using State = download::EpisodeState;

// The records depend on tag and number alone, so two calls with the same tag agree wherever both
// reach: episodes(100) starts with the same 50 records as episodes(50). The tests rely on this to
// imitate a longer search that repeats what is already loaded. Titles and URLs count from 1 while
// the vector counts from 0, so element 2 is "E Titel 3".
std::vector<Episode> episodes(int n, const std::string& tag = "E") {
    std::vector<Episode> out;
    for (int i = 0; i < n; ++i) {
        Episode e;
        e.title = tag + " Titel " + std::to_string(i + 1);
        e.show = "Sendung";
        e.url = "https://media.example/" + tag + std::to_string(i + 1) + ".mp3";
        out.push_back(e);
    }
    return out;
}

// Pages after a successful new search that brought n records.
Pages searched(int n, const std::string& term = "Krimi") {
    Pages pages;
    // The check is EXPECT, not ASSERT, because GoogleTest's ASSERT macros return without a value
    // and so do not compile in a function that returns one.
    EXPECT_EQ(pages.start_search(term, false), Step::search);
    pages.search_done(episodes(n));
    return pages;
}

// Page Down up to its fetch, and the fetch's reply of n records.
Fetched fetch(Pages& pages, int n) {
    // n is the size of the whole reply, not the number of records added: after searched(50),
    // fetch(pages, 100) brings 50 new ones. The limit that Pages would ask for plays no part here,
    // so tests that care about it check fetch_limit() before calling this.
    EXPECT_EQ(pages.page_next(false), Step::fetch);
    EXPECT_TRUE(pages.is_fetching());
    return pages.fetch_done(episodes(n));
}

TEST(PagesSearch, TermIsTrimmedAndBlankTermsAreRefused) {
    // The third term consists of a no-break space, an em space and a control character, so
    // trimming plain spaces and tabs would not be enough to make it blank.
    for (const char* blank : {"", "  \t ", "\u00a0\u2003\u001f"}) {
        Pages pages;
        EXPECT_EQ(pages.start_search(blank, false), Step::ask_term) << blank;
        EXPECT_FALSE(pages.is_searching());
    }
    Pages pages;
    EXPECT_EQ(pages.start_search("  Hörspiel  ", false), Step::search);
    EXPECT_TRUE(pages.is_searching());
    EXPECT_EQ(pages.query(), "Hörspiel");
}

// Pages itself remembers a running search or fetch, from the start call until the outcome is
// reported. A download is known to it only through the bool the caller passes, hence the separate
// object for each case.
TEST(PagesSearch, NothingStartsWhileASearchFetchOrDownloadRuns) {
    Pages searching;
    ASSERT_EQ(searching.start_search("erste", false), Step::search);
    EXPECT_EQ(searching.start_search("zweite", false), Step::nothing);
    // A refused search must leave the old term in place, since the running search still belongs to
    // it.
    EXPECT_EQ(searching.query(), "erste");
    EXPECT_EQ(searching.page_next(false), Step::nothing);
    EXPECT_EQ(searching.page_prev(), Step::bell);

    // Exactly 50 records fill the first page and leave nothing loaded behind it, so Page Down has
    // to fetch.
    Pages fetching = searched(50);
    ASSERT_EQ(fetching.page_next(false), Step::fetch);
    EXPECT_EQ(fetching.start_search("neu", false), Step::nothing);
    EXPECT_EQ(fetching.page_next(false), Step::nothing);
    EXPECT_EQ(fetching.page_prev(), Step::bell);

    Pages downloading = searched(50);
    EXPECT_EQ(downloading.start_search("neu", true), Step::nothing);
    EXPECT_EQ(downloading.query(), "Krimi");
}

// With 50 records to a page, 120 loaded records give a first page of 1–50. The plus after the
// total says that the end of the results is not known yet.
TEST(PagesSearch, FirstPageOfANewSearch) {
    Pages pages = searched(120, "Hörspiel");
    EXPECT_FALSE(pages.is_searching());
    EXPECT_EQ(pages.current_page(), 0);
    EXPECT_EQ(pages.page_start(), 0u);
    ASSERT_EQ(pages.page_records().size(), 50u);
    EXPECT_EQ(pages.page_records()[0].title, "E Titel 1");
    EXPECT_EQ(pages.page_info(), "Treffer 1–50 von 120+");
    EXPECT_EQ(pages.status_text(), "Suche „Hörspiel“ – Treffer 1–50");
    EXPECT_FALSE(pages.prev_enabled());
    EXPECT_TRUE(pages.next_enabled());
}

TEST(PagesSearch, NoResults) {
    Pages pages = searched(0, "nichts");
    EXPECT_EQ(pages.page_info(), "Keine Treffer");
    EXPECT_EQ(pages.status_text(), "Suche „nichts“ – Treffer 1–0");
    // An empty reply to a new search does not count as the end. It takes a fetch that brings
    // nothing new to disable Page Down, and from then on the bell answers.
    EXPECT_TRUE(pages.next_enabled());
    EXPECT_EQ(pages.fetch_limit(), 50);
    EXPECT_EQ(fetch(pages, 0), Fetched::no_more);
    EXPECT_FALSE(pages.next_enabled());
    EXPECT_EQ(pages.page_next(false), Step::bell);
}

TEST(PagesSearch, ANewSearchClearsWhatWasLoaded) {
    Pages pages = searched(100);
    // Moving to the second page first gives the later check for page 0 something to prove.
    ASSERT_EQ(pages.page_next(false), Step::show);
    ASSERT_EQ(pages.start_search("neu", false), Step::search);
    EXPECT_EQ(pages.total(), 0u);
    EXPECT_EQ(pages.current_page(), 0);
    EXPECT_FALSE(pages.no_more_results());
}

TEST(PagesSearch, FailuresClearTheirFlagAndAFailedNewSearchLeavesNothingToPage) {
    Pages pages = searched(60);
    ASSERT_EQ(pages.start_search("schlecht", false), Step::search);
    // The argument tells a failed new search (true) from a failed fetch (false). The 60 old
    // records were already dropped when the search started, so the failure has nothing to fall
    // back on.
    pages.search_failed(true);
    EXPECT_FALSE(pages.is_searching());
    EXPECT_EQ(pages.total(), 0u);
    // This differs from a search that succeeded with no records, after which Page Down does fetch.
    EXPECT_EQ(pages.page_next(false), Step::nothing) << "nothing is loaded for this term";

    Pages fetching = searched(50);
    ASSERT_EQ(fetching.page_next(false), Step::fetch);
    // A failed fetch keeps the loaded records and does not mark the end, so the plus stays and
    // Page Down can try again.
    fetching.search_failed(false);
    EXPECT_FALSE(fetching.is_fetching());
    EXPECT_TRUE(fetching.next_enabled());
    EXPECT_EQ(fetching.page_info(), "Treffer 1–50 von 50+");
}

TEST(PagesPaging, NothingBeforeTheFirstSearch) {
    Pages pages;
    EXPECT_EQ(pages.page_next(false), Step::nothing);
    EXPECT_EQ(pages.page_prev(), Step::bell);
}

TEST(PagesPaging, ShortSearchAndItsFruitlessFetch) {
    Pages pages = searched(37);
    EXPECT_EQ(pages.page_info(), "Treffer 1–37 von 37+");
    // The limit is the number of loaded records plus one page: 37 + 50 = 87.
    EXPECT_EQ(pages.fetch_limit(), 87);
    // The reply holds the same 37 records as before, which is how the end is recognised. The plus
    // then disappears from the total.
    EXPECT_EQ(fetch(pages, 37), Fetched::no_more);
    EXPECT_EQ(pages.current_page(), 0);
    EXPECT_FALSE(pages.next_enabled());
    EXPECT_EQ(pages.page_info(), "Treffer 1–37 von 37") << "the end is known";
    EXPECT_EQ(pages.page_next(false), Step::bell);
}

TEST(PagesPaging, LoadedPagesNeedNoRequest) {
    Pages pages = searched(50);
    EXPECT_EQ(fetch(pages, 100), Fetched::show);
    EXPECT_EQ(pages.current_page(), 1) << "from a full page the fetch moves on";
    EXPECT_EQ(pages.page_info(), "Treffer 51–100 von 100+");
    EXPECT_EQ(pages.status_text(), "Suche „Krimi“ – Treffer 51–100");
    EXPECT_EQ(pages.page_start(), 50u);
    EXPECT_TRUE(pages.prev_enabled());

    EXPECT_EQ(pages.page_prev(), Step::show);
    EXPECT_EQ(pages.page_info(), "Treffer 1–50 von 100+");
    // Records 51–100 are still loaded, so going forward again shows them without another request.
    EXPECT_EQ(pages.page_next(false), Step::show);
    EXPECT_EQ(pages.page_info(), "Treffer 51–100 von 100+");
    EXPECT_EQ(pages.fetch_limit(), 150);
    EXPECT_EQ(fetch(pages, 150), Fetched::show);
    EXPECT_EQ(pages.page_info(), "Treffer 101–150 von 150+");

    for (int page : {1, 0}) {
        EXPECT_EQ(pages.page_prev(), Step::show);
        EXPECT_EQ(pages.current_page(), page);
    }
    EXPECT_EQ(pages.page_prev(), Step::bell) << "the first page";
    EXPECT_EQ(pages.current_page(), 0);
}

TEST(PagesPaging, ADownloadBlocksFetchesButNotLoadedPages) {
    Pages pages = searched(100);
    // The second page is already in memory, so the running download does not matter. The third
    // would need a request and is refused without the bell, which is kept for the known end.
    EXPECT_EQ(pages.page_next(true), Step::show);
    EXPECT_EQ(pages.page_info(), "Treffer 51–100 von 100+");
    EXPECT_EQ(pages.page_next(true), Step::nothing) << "no request, no bell";
    EXPECT_FALSE(pages.is_fetching());
    EXPECT_EQ(pages.page_prev(), Step::show);
}

TEST(PagesPaging, PartialPageFillsUpInPlace) {
    Pages pages = searched(49);
    EXPECT_EQ(pages.fetch_limit(), 99);
    EXPECT_EQ(fetch(pages, 99), Fetched::show);
    // The page had room for one more record, so the fetch completes it and stays there instead of
    // moving on. The following fetch starts from a full page and does advance.
    EXPECT_EQ(pages.current_page(), 0);
    EXPECT_EQ(pages.page_info(), "Treffer 1–50 von 99+");
    EXPECT_EQ(pages.fetch_limit(), 149) << "the next page holds 49 and the end is not known";
    EXPECT_EQ(fetch(pages, 149), Fetched::show);
    EXPECT_EQ(pages.page_info(), "Treffer 51–100 von 149+");
}

TEST(PagesPaging, PartialNextPageIsShownOnceTheEndIsKnown) {
    Pages pages = searched(100);
    ASSERT_EQ(pages.page_next(false), Step::show);
    EXPECT_EQ(fetch(pages, 120), Fetched::show);
    EXPECT_EQ(pages.page_info(), "Treffer 101–120 von 120+");
    ASSERT_EQ(pages.page_prev(), Step::show);

    // Not full and the end not known: fetch; it brings nothing new, so the
    // loaded partial page is shown instead of the bell.
    EXPECT_EQ(pages.fetch_limit(), 170);
    // Nothing new came, but records 101–120 were already waiting behind the current page. The
    // result is therefore end_next, with a move to that page, and not no_more, which leaves the
    // page where it is.
    EXPECT_EQ(fetch(pages, 120), Fetched::end_next);
    EXPECT_EQ(pages.page_info(), "Treffer 101–120 von 120");
    EXPECT_FALSE(pages.next_enabled());

    ASSERT_EQ(pages.page_prev(), Step::show);
    EXPECT_TRUE(pages.next_enabled()) << "a loaded page follows";
    EXPECT_EQ(pages.page_next(false), Step::show);
    EXPECT_EQ(pages.page_info(), "Treffer 101–120 von 120");
    EXPECT_EQ(pages.page_next(false), Step::bell);
}

TEST(PagesMarks, FollowTheirEpisodeThroughAFetchThatMovesIt) {
    Pages pages = searched(50);
    const std::vector<Episode> first = episodes(50);
    // Marks are set through separately built but equal records, so they must be matched by content
    // and not by address or position.
    pages.set_mark(first[2], State::done);
    pages.set_mark(first[3], State::loading);
    pages.set_mark(first[3], State::failed);  // the latest mark counts

    // The longer search shares its limit differently: the records move.
    std::vector<Episode> moved = episodes(100, "N");
    // Index 70 lies on the second page, which starts at 50, so it appears there as record 20. The
    // other marked episode goes to index 10 on the first page, which is why the loop below expects
    // no second mark.
    moved[70] = first[2];
    moved[10] = first[3];
    // The fetch helper is not used here because its reply would keep every record in its old
    // place.
    ASSERT_EQ(pages.page_next(false), Step::fetch);
    ASSERT_EQ(pages.fetch_done(moved), Fetched::show);
    EXPECT_EQ(pages.mark_of(pages.page_records()[20]), State::done) << "position 70 on page 2";
    EXPECT_EQ(pages.mark_of(moved[10]), State::failed);
    for (std::size_t i = 0; i < pages.page_records().size(); ++i)
        if (i != 20) {
            EXPECT_EQ(pages.mark_of(pages.page_records()[i]), std::nullopt) << i;
        }

    Episode same_title_other_audio = first[2];
    same_title_other_audio.url += "?2";
    EXPECT_EQ(pages.mark_of(same_title_other_audio), std::nullopt) << "another episode, another mark";

    // The marks go as soon as the search starts, before any reply arrives.
    ASSERT_EQ(pages.start_search("neu", false), Step::search);
    EXPECT_EQ(pages.mark_of(first[2]), std::nullopt) << "a new search clears the marks";
}

// The status column's words for each state a job gives an episode, made in
// this one place and nowhere read back.
TEST(PagesMarks, EachStateHasItsWords) {
    const struct {
        State state;
        const char* text;
    } cases[] = {
        {State::loading, "Lädt…"},       {State::converting, "Konvertiert…"}, {State::done, "✓ Fertig"},
        {State::present, "✓ Vorhanden"}, {State::failed, "✗ Fehler"},
    };
    // The set drops repeated texts, so it ends up smaller than the table if two states share their
    // words.
    std::set<std::string> seen;
    for (const auto& c : cases) {
        EXPECT_EQ(results::mark_text(c.state), c.text) << static_cast<int>(c.state);
        seen.insert(results::mark_text(c.state));
    }
    EXPECT_EQ(seen.size(), std::size(cases)) << "two states with the same words";
}

// The dots repeat every three ticks, and the gauge gains 7 per tick and wraps at 100: tick 14
// gives 98, tick 15 gives 105 and so 5.
TEST(PagesTicker, DotsAndGaugeGoRound) {
    const struct {
        int tick;
        const char* text;
        int gauge;
    } cases[] = {
        {1, "Suche läuft..  (bitte warten)", 7},
        {2, "Suche läuft...  (bitte warten)", 14},
        {3, "Suche läuft.  (bitte warten)", 21},
        {14, "Suche läuft...  (bitte warten)", 98},
        {15, "Suche läuft.  (bitte warten)", 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(results::ticker_text(c.tick), c.text) << c.tick;
        EXPECT_EQ(results::ticker_gauge(c.tick), c.gauge) << c.tick;
    }
}

TEST(PagesErrorText, KeepsUtf8AndReadsOtherBytesAsWindows1252) {
    EXPECT_EQ(results::error_text("Zeitüberschreitung"), "Zeitüberschreitung");
    // The byte 0xFC is ü in Windows-1252 and is not valid UTF-8. The literal is split because a
    // hex escape takes in every hex digit that follows, and the "b" and "e" of the next word would
    // count as such.
    EXPECT_EQ(results::error_text("Zeit\xfc" "berschreitung"), "Zeitüberschreitung");
    EXPECT_EQ(results::error_text(""), "");
}

// The search thread posts exactly one outcome, through the post it is given.
TEST(PagesSearchThread, PostsTheRecordsOrTheFailure) {
    struct Queue {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::function<void()>> posts;
    };
    auto run = [](results::SearchFn search) {
        // The post function holds its own share of the queue, so the queue stays alive for the
        // search thread even if run returns first.
        auto queue = std::make_shared<Queue>();
        std::vector<Episode> got;
        // The marker tells "no failure reported" from a failure with an empty message.
        std::string error = "<none>";
        results::run_search_thread(
            std::move(search),
            [queue](std::function<void()> fn) {
                std::lock_guard lock(queue->mutex);
                queue->posts.push_back(std::move(fn));
                queue->cv.notify_all();
            },
            "Krimi", 87, [&got](std::vector<Episode> e) { got = std::move(e); },
            [&error](const std::string& msg) { error = msg; });
        std::unique_lock lock(queue->mutex);
        // The condition is tested before waiting, so a post that came earlier is not missed, and
        // the time limit turns a missing post into a failed check instead of a hang.
        EXPECT_TRUE(queue->cv.wait_for(lock, std::chrono::seconds(5), [&] { return !queue->posts.empty(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a second post would be here now
        EXPECT_EQ(queue->posts.size(), 1u);
        // The posted functions run here on the test's own thread, while got and error, which the
        // callbacks hold by reference, still exist.
        for (auto& fn : queue->posts) fn();
        return std::pair{got, error};
    };
    auto [records, none] = run([](const std::string& q, int n) {
        if (q != "Krimi" || n != 87) throw std::runtime_error("wrong call");
        return episodes(3);
    });
    EXPECT_EQ(records.size(), 3u);
    EXPECT_EQ(none, "<none>");
    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void and would not fit SearchFn.
    EXPECT_EQ(run([](const std::string&, int) -> std::vector<Episode> { throw std::runtime_error("HTTP 500"); })
                  .second,
              "HTTP 500");
    // An int carries no message as a std::exception does, so a fixed text takes its place.
    EXPECT_EQ(run([](const std::string&, int) -> std::vector<Episode> { throw 42; }).second,
              "Unbekannter Fehler");
}

}  // namespace
