// Searching and paging in the window, with the search scripted.
#include "screen_probe.h"
#include "window_fixture.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace test {
namespace {

using namespace std::chrono_literals;

// Drives a real window against a scripted search and checks what its labels, list, gauge, buttons,
// focus and bell show afterwards. A test queues replies with push, push_held or push_error before
// it starts the search or page turn that will use them, and registers an ExpectMessage before the
// step that opens a box. The helpers then send the event and pump the event loop until the window
// reports that it is idle again. Since a fetch asks for the whole list up to a new limit and not
// for the next slice, queued replies grow from 50 to 100 to 150 episodes. The bell count runs on
// through a test, so later expectations include earlier rings.
class SearchTest : public WindowTest {
protected:
    // Types a term, presses Enter and waits for the outcome.
    void search_for(const wxString& term) {
        start_search(term);
        // A failed ASSERT here leaves only this helper; the calling test carries on with its next
        // line.
        ASSERT_TRUE(pump_until([&] { return !window->is_searching(); })) << "search never ended";
        settle();
    }
    // Returns without waiting, so a test can look at the window while a held search is still
    // running. The event carries the field's id because handlers bound to an id would not match it
    // otherwise.
    void start_search(const wxString& term) {
        window->controls().search_text->SetValue(term);
        wxCommandEvent enter(wxEVT_TEXT_ENTER, window->controls().search_text->GetId());
        window->controls().search_text->GetEventHandler()->ProcessEvent(enter);
    }
    // Waits only if the handler really started a fetch. Turning to a loaded page, ringing the bell
    // or being refused during a search leaves is_page_fetching false, and the helper just settles.
    void page_next() {
        wxCommandEvent e;
        window->on_page_next(e);
        if (window->is_page_fetching()) {
            ASSERT_TRUE(pump_until([&] { return !window->is_page_fetching(); })) << "fetch never ended";
        }
        settle();
    }
    void page_prev() {
        wxCommandEvent e;
        window->on_page_prev(e);
        settle();
    }

    wxString status() const { return window->controls().status_lbl->GetLabel(); }
    wxString page_info() const { return window->controls().page_info_lbl->GetLabel(); }
    // Gives the limit of each recorded request in call order. With 37 hits loaded, the next fetch
    // asks for 37 + 50 = 87, so the list reads {50, 87}.
    std::vector<int> limits() const {
        std::vector<int> out;
        for (const auto& c : search->calls()) out.push_back(c.max_results);
        return out;
    }
};

TEST_F(SearchTest, BlankTermAsksForOneAndStartsNothing) {
    // The later two terms hold characters that are not plain spaces: a tab, a no-break space, an
    // em space and a control character. They must count as blank too, so trimming ASCII spaces
    // alone would fail here.
    for (const wchar_t* blank : {L"", L"  \t ", L"\u00a0\u2003\u001f"}) {
        SeenBox box;
        ExpectMessage expect(&box);
        modal.AddExpectation(expect);
        // Focus is moved away in each round. Without this the search field would still hold it
        // from the round before, and the check below would pass even if the refusal did not set
        // it.
        window->controls().folder_text->SetFocus();
        start_search(blank);
        settle();
        EXPECT_TRUE(box.shown);
        EXPECT_EQ(box.message, "Bitte einen Suchbegriff eingeben.");
        EXPECT_EQ(box.caption, "Hinweis");
        EXPECT_TRUE(box.style & wxICON_INFORMATION);
        EXPECT_EQ(wxWindow::FindFocus(), window->controls().search_text);
    }
    EXPECT_EQ(search->call_count(), 0u);
    EXPECT_FALSE(window->is_searching());
    EXPECT_EQ(status(), "Bereit.");
}

TEST_F(SearchTest, FirstPageOfANewSearch) {
    search->push(episodes(50));
    search_for(L"  Hörspiel  ");

    ASSERT_EQ(search->call_count(), 1u);
    EXPECT_EQ(search->calls()[0].query, "Hörspiel") << "the term is trimmed";
    EXPECT_EQ(limits(), std::vector<int>{50});
    EXPECT_EQ(window->controls().result_list->GetItemCount(), 50);
    // The plus says that more hits may exist: 50 were asked for and 50 came, so the end of the
    // results is not known yet.
    EXPECT_EQ(page_info(), L"Treffer 1–50 von 50+");
    EXPECT_EQ(status(), L"Suche „Hörspiel“ – Treffer 1–50");
    EXPECT_EQ(window->controls().gauge->GetValue(), 100);
    EXPECT_FALSE(window->controls().page_prev_btn->IsEnabled());
    EXPECT_TRUE(window->controls().page_next_btn->IsEnabled());
    EXPECT_TRUE(window->controls().search_btn->IsEnabled());
    EXPECT_EQ(bells, 1);
    EXPECT_EQ(wxWindow::FindFocus(), window->controls().result_list);
    EXPECT_EQ(window->controls().sel_count->GetLabel(), L"0 ausgewählt");
}

TEST_F(SearchTest, AmpersandsInTermsAndNamesAreShownAsTyped) {
    {
        // The probe reads what GTK draws: a label set the mnemonic way loses its "&".
        auto* scratch = new wxStaticText(window->controls().page_info_lbl->GetParent(), wxID_ANY, "");
        // A control sample: SetLabel takes the "&" as a mnemonic mark, so the drawn text has two
        // spaces where it stood. This shows that the probe would notice a label in the window that
        // was set the same way.
        scratch->SetLabel("Rock & Pop");
        if (CAN_PROBE_TOOLKIT) {
            EXPECT_EQ(shown_text(scratch), "Rock  Pop");
        }
        scratch->Destroy();
    }
    auto entries = episodes(50);
    entries[0].show = "Rock & Pop";
    entries[0].title = "R&B && Soul: Tom & Jerry";
    entries[1].station = "N&D&R";
    search->push(entries);
    // Queued ahead for the page_next further down, which raises the limit from 50 to 100 and
    // expects the first 50 hits to be included again.
    search->push(episodes(100));
    // The outer blanks are trimmed, but the doubled "&&" has to survive as two characters.
    // Mnemonic handling would draw it as one, so this term also catches a label that escapes only
    // single ampersands.
    search_for(" R&B && Rock & Pop ");

    EXPECT_EQ(shown_text(window->controls().status_lbl), L"Suche „R&B && Rock & Pop“ – Treffer 1–50");
    EXPECT_EQ(shown_text(window->controls().page_info_lbl), L"Treffer 1–50 von 50+");
    EXPECT_EQ(shown_text(window->controls().sel_count), L"0 ausgewählt");
    // The list draws its cells' texts as they are.
    EXPECT_EQ(cell(0, ui::AudiothekResultList::COL_SHOW), "Rock & Pop");
    EXPECT_EQ(cell(0, ui::AudiothekResultList::COL_TITLE), "R&B && Soul: Tom & Jerry");
    EXPECT_EQ(cell(1, ui::AudiothekResultList::COL_STATION), "N&D&R");

    page_next();
    EXPECT_EQ(shown_text(window->controls().status_lbl), L"Suche „R&B && Rock & Pop“ – Treffer 51–100");
    EXPECT_EQ(shown_text(window->controls().page_info_lbl), L"Treffer 51–100 von 100+");
}

TEST_F(SearchTest, BusySearchRefusesEverythingElse) {
    // Held replies stay back until release(), which keeps the window in its searching state for
    // all the checks in between.
    search->push_held(episodes(50));
    start_search("erste");
    settle();
    EXPECT_TRUE(window->is_searching());
    EXPECT_FALSE(window->controls().search_btn->IsEnabled());
    EXPECT_EQ(status(), L"Suche wird gestartet…");
    EXPECT_EQ(window->controls().gauge->GetValue(), 0);

    // Only one reply is queued. The call count and the query below show that the second Enter
    // neither sent a request nor replaced the term of the running search.
    start_search("zweite");  // Enter again
    page_next();
    page_prev();
    EXPECT_EQ(bells, 1) << "only Page Up rings while searching";
    EXPECT_EQ(search->call_count(), 1u);
    EXPECT_EQ(window->pages().query(), "erste");

    search->release();
    ASSERT_TRUE(pump_until([&] { return !window->is_searching(); }));
    settle();
    EXPECT_EQ(window->controls().result_list->GetItemCount(), 50);
    EXPECT_TRUE(window->controls().search_btn->IsEnabled());
}

TEST_F(SearchTest, DownloadBlocksSearchingAndFetchingButNotLoadedPages) {
    // The first request asks for 50, but the script answers with 100. That loads two pages at
    // once, so the test can turn to page 2 without a request and then needs one for page 3.
    search->push(episodes(100));
    search_for("viel");
    // A real job, held on its first episode.
    const auto rows = episodes(100);
    // The script is keyed by address. The first row of episodes(100) has the address of the row
    // checked below, so the job stops at this step and is_downloading stays true until release().
    downloader->script(rows[0].url, {ScriptedDownload::Step::wait()});
    window->controls().result_list->CheckItem(0, true);
    wxCommandEvent click;
    window->on_download(click);
    ASSERT_TRUE(window->is_downloading());
    ASSERT_TRUE(pump_until([&] { return downloader->waiting(); }));
    settle();

    page_next();  // page 2 is loaded: no request needed
    EXPECT_EQ(page_info(), L"Treffer 51–100 von 100+");
    // Status and bell count are taken just before the refused fetch, because the download writes
    // to the same status line and the search has already rung once. The refusal must change
    // neither of them.
    const wxString before = status();
    const int bells_before = bells;
    page_next();  // would need a fetch
    EXPECT_EQ(search->call_count(), 1u);
    EXPECT_EQ(status(), before);
    EXPECT_EQ(bells, bells_before);
    EXPECT_FALSE(window->is_page_fetching());

    start_search("neu");
    EXPECT_EQ(search->call_count(), 1u);
    EXPECT_FALSE(window->is_searching());
    page_prev();
    EXPECT_EQ(page_info(), L"Treffer 1–50 von 100+");

    SeenBox summary;
    ExpectMessage expect(&summary);
    // Registered before the release, since the summary box opens while the loop below is pumping.
    modal.AddExpectation(expect);
    downloader->release();
    ASSERT_TRUE(pump_until([&] { return !window->is_downloading(); }));
    settle();
    EXPECT_TRUE(summary.shown);
}

TEST_F(SearchTest, TickerAnimatesUntilTheSearchEnds) {
    search->push_held(episodes(3));
    start_search("langsam");

    std::vector<std::pair<wxString, int>> seen;
    // Returns false every time, so pump_until runs for its full duration and serves as a sampler.
    // A sample is stored only when it differs from the last one, which leaves one entry per
    // visible change.
    auto record = [&] {
        std::pair<wxString, int> now{status(), window->controls().gauge->GetValue()};
        if (seen.empty() || seen.back() != now) seen.push_back(now);
        return false;
    };
    // Three ticks must fall within 6.5 seconds and a fourth must not, which fits an interval
    // between roughly 1.6 and 2.2 seconds. Changing the ticker's interval means changing this time
    // and the one below.
    pump_until(record, 6500ms);
    search->release();
    ASSERT_TRUE(pump_until([&] { return !window->is_searching(); }));
    // Goes on sampling after the end. A tick that still fired would overwrite the result line or
    // the gauge's 100 and add a sixth entry to the list.
    pump_until(record, 2500ms);  // a tick would have come by now

    const std::vector<std::pair<wxString, int>> expected = {
        {L"Suche wird gestartet…", 0},
        {L"Suche läuft..  (bitte warten)", 7},
        {L"Suche läuft...  (bitte warten)", 14},
        {L"Suche läuft.  (bitte warten)", 21},
        {L"Suche „langsam“ – Treffer 1–3", 100},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(window->search_timer_armed());
}

TEST_F(SearchTest, ShortSearchAndItsFruitlessFetch) {
    search->push(episodes(37));
    search_for("kurz");
    EXPECT_EQ(page_info(), L"Treffer 1–37 von 37+");
    // 37 hits are fewer than the 50 asked for, yet the button stays enabled: a short reply does
    // not count as the end. Only a fetch that brings nothing new does.
    EXPECT_TRUE(window->controls().page_next_btn->IsEnabled());

    search->push(episodes(37));
    page_next();
    EXPECT_EQ(limits(), (std::vector<int>{50, 87}));
    EXPECT_EQ(status(), "Keine weiteren Treffer gefunden.");
    EXPECT_EQ(window->controls().gauge->GetValue(), 100);
    // One ring for the finished search and one for the fetch that found nothing more.
    EXPECT_EQ(bells, 2);
    EXPECT_FALSE(window->controls().page_next_btn->IsEnabled());
    EXPECT_EQ(page_info(), L"Treffer 1–37 von 37+");
    EXPECT_EQ(window->pages().current_page(), 0);

    page_next();  // the end is known: just the bell
    EXPECT_EQ(search->call_count(), 2u);
    EXPECT_EQ(bells, 3);
}

TEST_F(SearchTest, SearchWithoutResults) {
    // Puts five rows in the list first, so that the count of 0 below proves the empty search
    // cleared them.
    search->push(episodes(5, "alt"));
    search_for("vorher");
    search->push(std::vector<Episode>{});
    SeenBox box;
    ExpectMessage expect(&box);
    modal.AddExpectation(expect);
    search_for("nichts");

    EXPECT_TRUE(box.shown);
    EXPECT_EQ(box.message, "Keine Ergebnisse gefunden.");
    EXPECT_EQ(box.caption, "Suche");
    EXPECT_TRUE(box.style & wxICON_INFORMATION);
    EXPECT_EQ(wxWindow::FindFocus(), window->controls().search_text);
    EXPECT_EQ(window->controls().result_list->GetItemCount(), 0);
    EXPECT_EQ(page_info(), "Keine Treffer");
    EXPECT_EQ(status(), L"Suche „nichts“ – Treffer 1–0");
    EXPECT_TRUE(window->controls().page_next_btn->IsEnabled());

    search->push(std::vector<Episode>{});
    const int bells_before = bells;
    page_next();
    // The third limit is 0 loaded hits plus 50. An empty first search still allows one fetch, and
    // that fetch then settles that there is nothing more.
    EXPECT_EQ(limits(), (std::vector<int>{50, 50, 50}));
    EXPECT_EQ(status(), "Keine weiteren Treffer gefunden.");
    EXPECT_EQ(bells, bells_before + 1);
    EXPECT_FALSE(window->controls().page_next_btn->IsEnabled());
}

TEST_F(SearchTest, LoadedPagesNeedNoRequest) {
    search->push(episodes(50));
    search_for("viel");
    search->push(episodes(100));
    page_next();
    EXPECT_EQ(limits(), (std::vector<int>{50, 100}));
    EXPECT_EQ(page_info(), L"Treffer 51–100 von 100+");
    // Column 0 numbers the hits across pages, so the first row of page 2 reads 51 and not 1.
    EXPECT_EQ(window->controls().result_list->GetItemText(0, 0), "51");
    EXPECT_TRUE(window->controls().page_prev_btn->IsEnabled());

    window->controls().result_list->CheckItem(3, true);
    settle();
    EXPECT_EQ(window->controls().sel_count->GetLabel(), L"1 ausgewählt");
    page_prev();
    EXPECT_EQ(page_info(), L"Treffer 1–50 von 100+");
    EXPECT_EQ(window->controls().sel_count->GetLabel(), L"0 ausgewählt") << "another page shows no checks";
    EXPECT_EQ(wxWindow::FindFocus(), window->controls().result_list);

    page_next();
    EXPECT_EQ(page_info(), L"Treffer 51–100 von 100+");
    EXPECT_EQ(search->call_count(), 2u);

    search->push(episodes(150));
    page_next();
    EXPECT_EQ(limits(), (std::vector<int>{50, 100, 150}));
    EXPECT_EQ(page_info(), L"Treffer 101–150 von 150+");
    EXPECT_EQ(status(), L"Suche „viel“ – Treffer 101–150");

    page_prev();
    page_prev();
    page_prev();  // first page: bell
    EXPECT_EQ(window->pages().current_page(), 0);
    // One ring for the first search and one for the page_prev on the first page. The two fetches
    // that brought hits and the turns between loaded pages add none.
    EXPECT_EQ(bells, 2);
}

TEST_F(SearchTest, FailedFetchKeepsThePage) {
    search->push(episodes(50));
    search_for("fehler");
    search->push_error("HTTP Error 500: Internal Server Error");
    SeenBox box;
    ExpectMessage expect(&box);
    modal.AddExpectation(expect);
    page_next();

    EXPECT_EQ(box.message, "Suche fehlgeschlagen:\nHTTP Error 500: Internal Server Error");
    EXPECT_EQ(box.caption, "Fehler");
    EXPECT_TRUE(box.style & wxICON_ERROR);
    EXPECT_EQ(status(), "Suche fehlgeschlagen.");
    EXPECT_EQ(window->controls().gauge->GetValue(), 0);
    // A failed fetch says nothing about where the results end, so the button stays enabled and the
    // same page can be asked for again.
    EXPECT_TRUE(window->controls().page_next_btn->IsEnabled());
    EXPECT_EQ(page_info(), L"Treffer 1–50 von 50+");
    EXPECT_EQ(window->controls().result_list->GetItemCount(), 50);
    EXPECT_FALSE(window->is_page_fetching());
}

TEST_F(SearchTest, FailedNewSearchLeavesNothingToPage) {
    search->push(episodes(60));
    search_for("gut");
    search->push_error("Zeitüberschreitung");
    SeenBox box;
    ExpectMessage expect(&box);
    modal.AddExpectation(expect);
    search_for("schlecht");

    EXPECT_EQ(box.message, L"Suche fehlgeschlagen:\nZeitüberschreitung");
    EXPECT_TRUE(window->controls().search_btn->IsEnabled());
    EXPECT_FALSE(window->controls().page_prev_btn->IsEnabled());
    EXPECT_FALSE(window->controls().page_next_btn->IsEnabled());
    EXPECT_EQ(window->controls().result_list->GetItemCount(), 50) << "the old rows stay in view";
    // The list still shows 50 rows of the old term while the page store is already empty. Paging
    // must go by the store, or Page Down would leaf through hits of a search that has been
    // replaced.
    EXPECT_TRUE(window->pages().total() == 0);

    const int bells_before = bells;
    page_next();  // Page Down: nothing is loaded for this term
    EXPECT_EQ(search->call_count(), 2u);
    EXPECT_EQ(bells, bells_before);
}

TEST_F(SearchTest, PageDownBeforeAnySearchDoesNothing) {
    populate(episodes(3));
    ASSERT_NO_FATAL_FAILURE(focus(window->controls().result_list));
    key(WXK_PAGEDOWN);
    // Shows that the key reached the handler. Without this, the zero requests and zero bells below
    // would also hold if the key press had been lost.
    EXPECT_EQ(window->page_nexts, 1);
    EXPECT_EQ(search->call_count(), 0u);
    EXPECT_EQ(bells, 0);
    EXPECT_EQ(status(), "Bereit.");
}

TEST_F(SearchTest, PartialPageFillsUpInPlace) {
    search->push(episodes(49));
    search_for("knapp");
    search->push(episodes(99));
    page_next();
    // 49 hits leave page 1 one short, so the fetch asks for 49 + 50 = 99. The window then stays on
    // page 1 and fills it to 50 rows instead of turning to page 2, which would skip hit 50.
    EXPECT_EQ(limits(), (std::vector<int>{50, 99}));
    EXPECT_EQ(window->pages().current_page(), 0);
    EXPECT_EQ(page_info(), L"Treffer 1–50 von 99+");

    search->push(episodes(149));
    page_next();  // the next page holds 49 and the end is not known: fetch
    EXPECT_EQ(limits(), (std::vector<int>{50, 99, 149}));
    EXPECT_EQ(page_info(), L"Treffer 51–100 von 149+");
}

TEST_F(SearchTest, PartialNextPageIsShownOnceTheEndIsKnown) {
    search->push(episodes(100));
    search_for("ende");
    page_next();  // loaded in full
    search->push(episodes(120));
    page_next();
    // 100 hits are loaded by the first search, so the first page_next sends nothing and the second
    // asks for 100 + 50 = 150. The reply of 120 makes page 3 a partial page of 20.
    EXPECT_EQ(limits(), (std::vector<int>{50, 150}));
    EXPECT_EQ(page_info(), L"Treffer 101–120 von 120+");
    page_prev();
    EXPECT_EQ(page_info(), L"Treffer 51–100 von 120+");

    // Not full and the end not known: fetch; it brings nothing new,
    // so the loaded partial page is shown instead of the bell.
    search->push(episodes(120));
    const int bells_before = bells;
    page_next();
    EXPECT_EQ(limits(), (std::vector<int>{50, 150, 170}));
    // The plus is gone: 170 were asked for, again 120 came, and so the end is known.
    EXPECT_EQ(page_info(), L"Treffer 101–120 von 120");
    EXPECT_EQ(bells, bells_before);
    EXPECT_FALSE(window->controls().page_next_btn->IsEnabled());

    page_prev();
    EXPECT_TRUE(window->controls().page_next_btn->IsEnabled()) << "a loaded page follows";
    page_next();
    EXPECT_EQ(page_info(), L"Treffer 101–120 von 120");
    EXPECT_EQ(search->call_count(), 3u);
    page_next();
    EXPECT_EQ(bells, bells_before + 1);
}

TEST_F(SearchTest, ClosingTheWindowDuringASearchIsSafe) {
    // Hits ring the bell; no hits and a failure each show a box, which the
    // modal hook reports as unexpected if it reaches the closed window.
    const std::vector<ScriptedSearch::Reply> replies = {
        {episodes(5), {}, true}, {{}, {}, true}, {{}, "Zeitüberschreitung", true}};
    for (const auto& reply : replies) {
        search->push(reply);
        start_search("weg");
        settle();
        // Read before the release, so that the loop below can tell this round's answer from those
        // of earlier rounds.
        const size_t answered = search->answered();
        window->Close(true);
        // The closed window is deleted later by the event loop, so the pointer must not be used
        // again.
        window = nullptr;

        // The reply is posted while the closed window waits for its deletion.
        search->release();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Sleeps instead of pumping. Pumping here could delete the window before the reply is
        // posted, and the case under test would not arise. The deadline turns a lost reply into a
        // failure instead of a hang.
        while (search->answered() == answered && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_GT(search->answered(), answered);
        std::this_thread::sleep_for(50ms);
        // Now the loop runs, with both the posted reply and the pending deletion waiting in it.
        pump_for(200ms);
        EXPECT_EQ(bells, 0);

        // Gives the next round, and the fixture after the last one, a live window again.
        window = new TestWindow(services);
        settle();
        EXPECT_EQ(window->controls().result_list->GetItemCount(), 0);
    }
}

}  // namespace
}  // namespace test
