// The download job in the real window, with a scripted media downloader.
#include "window_fixture.h"

#include "config/settings.h"
#include "platform/executable_lookup.h"
#include "tests/support/loopback_server.h"
#include "ui/sound.h"
#include "ui/utf8.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/log.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#ifdef __WXGTK__
#include <dlfcn.h>
#endif

namespace test {
namespace {

namespace fs = std::filesystem;
using Step = ScriptedDownload::Step;
using Col = ui::AudiothekResultList::Column;

#ifdef __WXGTK__
// What GTK itself shows in a label, found at run time: the toolkit is loaded anyway.
std::string gtk_label_text(wxWindow* label) {
    using type_from_name_fn = std::size_t (*)(const char*);
    using is_a_fn = int (*)(void*, std::size_t);
    using text_fn = const char* (*)(void*);
    // RTLD_DEFAULT searches the libraries already loaded into the process, so the test needs
    // neither GTK headers nor a link against GTK.
    auto type_from_name = reinterpret_cast<type_from_name_fn>(dlsym(RTLD_DEFAULT, "g_type_from_name"));
    auto is_a = reinterpret_cast<is_a_fn>(dlsym(RTLD_DEFAULT, "g_type_check_instance_is_a"));
    auto text = reinterpret_cast<text_fn>(dlsym(RTLD_DEFAULT, "gtk_label_get_text"));
    // The failures come back as texts, so the caller's comparison prints what went wrong.
    if (!type_from_name || !is_a || !text) return "<GTK not found>";
    void* widget = label->GetHandle();
    // gtk_label_get_text expects a GtkLabel, so the type is checked before the untyped handle is
    // passed on.
    if (!widget || !is_a(widget, type_from_name("GtkLabel"))) return "<not a GtkLabel>";
    return text(widget);
}
#endif

// Fixture for whole jobs. A test fills the list, checks rows, scripts the downloader by address
// and registers the expected boxes, then calls start(). The job goes on beside the event loop: a
// Step::wait() holds it until release(), and the test pumps events until the window shows the
// state it looks for. An address without a script succeeds by itself.
class DownloadJobTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        target = root / "ziel";
        // The folder is named here but not created, so the job has to make it.
        window->controls().folder_text->SetValue(ui::utf8(target.string()));
    }

    void check(std::initializer_list<long> rows) {
        for (long row : rows) window->controls().result_list->CheckItem(row, true);
        settle();
    }
    // Calls the handler directly, without the button, so a start can be tried in states where a
    // click might not get through.
    void start() {
        wxCommandEvent click;
        window->on_download(click);
    }
    wxString status() const { return window->controls().status_lbl->GetLabelText(); }
    int gauge() const { return window->controls().gauge->GetValue(); }
    // The row is a position on the page shown; after paging the same number means another episode.
    wxString mark(long row) const { return cell(row, Col::COL_STATUS); }

    // Waits for the job to end and its last posts to land.
    void finish() {
        // A fatal assertion leaves just this helper, so callers wrap finish() in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(pump_until([&] { return !window->is_downloading(); }, std::chrono::seconds(10)));
        settle();
    }
    // total is the number of checked rows, including those that were skipped or failed: one
    // success out of three still reads "3 Downloads abgeschlossen!".
    void expect_summary(const SeenBox& box, int total, const fs::path& folder) {
        EXPECT_TRUE(box.shown);
        EXPECT_EQ(box.message, wxString::Format(L"%d Downloads abgeschlossen!\n\nDateien gespeichert in:\n", total) +
                                   ui::utf8(folder.string()));
        EXPECT_EQ(box.caption, "Downloads fertig");
        // The style is a set of flags, so the icon is tested by its bit and not by equality.
        EXPECT_TRUE(box.style & wxICON_INFORMATION);
    }

    fs::path target;
};

// Takes one job through a success, a skipped row and a failure, and stops at each wait step to
// compare status line, gauge and row marks.
TEST_F(DownloadJobTest, ThreeRowsOneWithoutAddressOneFailing) {
    auto rows = episodes(3);
    rows[1].url.clear();
    populate(rows);
    check({0, 1, 2});
    window->controls().format_choice->SetStringSelection("ogg");
    window->controls().audio_choice->SetStringSelection("256");
    fs::copy_file(CHIME_FILE, paths.SOUND_FILE);
    // 42.3 % of 25 MiB at 1.20 MiB/s, 12 s left.
    downloader->script(rows[0].url, {Step::downloading(11088691, 26214400, 1258291.2), Step::wait(),
                                     Step::finished(), Step::wait()});
    downloader->script(rows[2].url, {Step::wait(), Step::failure("HTTP-Fehler 404 (Not Found)")});
    SeenBox no_url, failed, summary;
    ExpectMessage e1(&no_url), e2(&failed), e3(&summary);
    // The expectations are added in the order in which the boxes come up: the skipped row, the
    // failed row, then the summary.
    modal.AddExpectation(e1);
    modal.AddExpectation(e2);
    modal.AddExpectation(e3);

    start();
    EXPECT_TRUE(window->is_downloading());
    EXPECT_FALSE(window->controls().dl_btn->IsEnabled());

    // 11088691 of 26214400 bytes is 42.3 %, and the other 15125709 bytes take 12.02 s at 1258291.2
    // bytes per second, shown as 00:12.
    ASSERT_TRUE(pump_until([&] { return status() == L"Download 1/3:  42.3%  1.20MiB/s  ETA 00:12"; }))
        << status();
    // The gauge holds whole percents, so 42.3 becomes 42.
    EXPECT_EQ(gauge(), 42);
    EXPECT_EQ(mark(0), L"Lädt…");

    // Lets the script run through Step::finished() up to its second wait, which keeps the
    // conversion state on screen.
    downloader->release();
    ASSERT_TRUE(pump_until([&] { return status() == L"Download 1/3 fertig, konvertiere…"; })) << status();
    // The gauge follows the download alone: it is full before the conversion has ended and goes
    // back to 0 with the next download.
    EXPECT_EQ(gauge(), 100);
    EXPECT_EQ(mark(0), L"Konvertiert…");

    downloader->release();
    // The counter goes from 1/3 to 3/3 because the skipped row uses up number 2.
    ASSERT_TRUE(pump_until([&] { return status() == L"Starte Download 3/3: Sendung - E Titel 3 (2026-01-02)"; }))
        << status();
    EXPECT_EQ(gauge(), 0);
    EXPECT_EQ(mark(0), L"✓ Fertig");
    EXPECT_EQ(mark(1), L"") << "a row without an address keeps its mark";
    EXPECT_EQ(mark(2), L"Lädt…");
    EXPECT_TRUE(no_url.shown);
    EXPECT_EQ(no_url.message, L"Keine URL für:\nE Titel 2");
    EXPECT_EQ(no_url.caption, "Fehler");
    EXPECT_TRUE(no_url.style & wxICON_WARNING);
    // Row 3 is still held by its first step, so its error box cannot have come up yet.
    EXPECT_FALSE(failed.shown);

    downloader->release();
    ASSERT_NO_FATAL_FAILURE(finish());
    EXPECT_EQ(mark(2), L"✗ Fehler");
    EXPECT_EQ(failed.message, L"Fehler bei:\nSendung - E Titel 3 (2026-01-02)\n\nHTTP-Fehler 404 (Not Found)");
    EXPECT_EQ(failed.caption, "Download-Fehler");
    EXPECT_TRUE(failed.style & wxICON_ERROR);
    expect_summary(summary, 3, target);
    EXPECT_EQ(status(), L"3 Downloads abgeschlossen.");
    EXPECT_EQ(gauge(), 100);
    EXPECT_TRUE(window->controls().dl_btn->IsEnabled());
    // One chime for the whole job, not one for each row; the sound file was copied into place
    // before the start.
    EXPECT_EQ(sounds, std::vector<fs::path>{paths.SOUND_FILE});

    const auto requests = downloader->requests();
    ASSERT_EQ(requests.size(), 2u) << "the row without an address is not fetched";
    // Requests are recorded in the order of the calls, so index 1 is the third row.
    EXPECT_EQ(requests[0].url, rows[0].url);
    EXPECT_EQ(requests[0].output, target / "Sendung - E Titel 1 (2026-01-02).ogg");
    EXPECT_EQ(requests[0].format, "ogg");
    EXPECT_EQ(requests[0].bitrate_kbps, "256");
    EXPECT_EQ(requests[1].output, target / "Sendung - E Titel 3 (2026-01-02).ogg");
    EXPECT_TRUE(fs::is_directory(target)) << "the folder is made";
    EXPECT_EQ(config::load_download_dir(paths), target.string()) << "and remembered";
}

// The downloads go one after another while earlier conversions still run;
// each row keeps its own marks in whatever order the conversions end, and
// the summary, the chime and the end of the job wait for the last of them.
TEST_F(DownloadJobTest, ConversionsThatEndOutOfOrderEachMarkTheirRow) {
    auto rows = episodes(4);
    // The row in the middle has no address, so the numbering and the marks have to step over it.
    rows[2].url.clear();
    populate(rows);
    check({0, 1, 2, 3});
    fs::copy_file(CHIME_FILE, paths.SOUND_FILE);
    // Each row waits under a name of its own, so the test can end the conversions in whatever
    // order it likes.
    for (long row : {0, 1, 3}) {
        // The wait comes after Step::converting(), where it holds up that conversion but no longer
        // the downloads that follow.
        std::vector<Step> steps = {Step::downloading(50, 100, 1e6), Step::finished(), Step::converting(),
                                   Step::wait("convert " + std::to_string(row))};
        // Row 1 fails after its wait, that is, during the conversion and not during the download.
        if (row == 1) steps.push_back(Step::failure("ffmpeg: Diesem FFmpeg fehlt der Encoder für das gewählte Format"));
        downloader->script(rows[row].url, steps);
    }
    SeenBox no_url, failed, summary;
    ExpectMessage e1(&no_url), e2(&failed), e3(&summary);
    modal.AddExpectation(e1);
    modal.AddExpectation(e2);
    modal.AddExpectation(e3);

    start();
    // Every download has run although no conversion has ended.
    ASSERT_TRUE(pump_until([&] { return downloader->waiting("convert 3") && mark(3) == L"Konvertiert…"; }))
        << mark(3).utf8_string();
    EXPECT_EQ(mark(0), L"Konvertiert…");
    EXPECT_EQ(mark(1), L"Konvertiert…");
    // The status line belongs to the download that ended last, here the fourth, while three
    // conversions are still open.
    EXPECT_EQ(status(), L"Download 4/4 fertig, konvertiere…");
    EXPECT_TRUE(no_url.shown);

    // The conversions end in the order 3, 1, 0, the reverse of their start, so a mark written by
    // order of arrival would land on the wrong row.
    downloader->release("convert 3");
    ASSERT_TRUE(pump_until([&] { return mark(3) == L"✓ Fertig"; }));
    EXPECT_EQ(mark(0), L"Konvertiert…");
    downloader->release("convert 1");
    ASSERT_TRUE(pump_until([&] { return mark(1) == L"✗ Fehler"; }));
    EXPECT_TRUE(failed.shown);
    EXPECT_EQ(failed.message, L"Fehler bei:\nSendung - E Titel 2 (2026-01-02)\n\n"
                              L"ffmpeg: Diesem FFmpeg fehlt der Encoder für das gewählte Format");
    // Gives a summary or an end of the job that was posted too early the time to arrive; otherwise
    // the next three checks could pass just by being quick.
    settle();
    EXPECT_TRUE(window->is_downloading()) << "the job ends with its last conversion";
    EXPECT_FALSE(summary.shown);
    EXPECT_TRUE(sounds.empty());

    downloader->release("convert 0");
    ASSERT_NO_FATAL_FAILURE(finish());
    EXPECT_EQ(mark(0), L"✓ Fertig");
    // The row without an address has no mark even at the end, though the summary counts it.
    EXPECT_EQ(mark(2), L"");
    expect_summary(summary, 4, target);
    EXPECT_EQ(status(), L"4 Downloads abgeschlossen.");
    EXPECT_EQ(sounds, std::vector<fs::path>{paths.SOUND_FILE});
}

// Three starts in turn: with nothing checked during a search the hint appears, with rows checked
// during the search nothing happens, and during a page fetch the job runs.
TEST_F(DownloadJobTest, NothingCheckedAsksEvenDuringASearchWhichOtherwiseBlocks) {
    // A held answer stays back until search->release(), so the search is still running at every
    // step up to there.
    search->push_held(episodes(50));
    window->controls().search_text->SetValue("Krimi");
    wxCommandEvent enter;
    window->on_search(enter);
    ASSERT_TRUE(window->is_searching());

    SeenBox box;
    ExpectMessage expect(&box);
    modal.AddExpectation(expect);
    // The focus is put elsewhere first, so that finding it in the list later shows that the start
    // moved it.
    window->controls().search_text->SetFocus();
    start();
    EXPECT_TRUE(box.shown);
    EXPECT_EQ(box.message, L"Bitte mindestens eine Episode mit der Leertaste auswählen.");
    EXPECT_EQ(box.caption, "Hinweis");
    EXPECT_TRUE(box.style & wxICON_WARNING);
    // The focus may sit on an inner window of the list control, so the search climbs from the
    // focused window through its parents.
    EXPECT_TRUE(pump_until([&] {
        for (wxWindow* w = wxWindow::FindFocus(); w; w = w->GetParent())
            if (w == window->controls().result_list) return true;
        return false;
    })) << "the list gets the focus";

    // Fills the list by hand while the search is still held, so that the search itself is what
    // stops the start and not an empty selection.
    populate(episodes(2));
    check({0, 1});
    start();  // a new search runs: nothing happens
    settle();
    EXPECT_FALSE(window->is_downloading());
    EXPECT_TRUE(window->controls().dl_btn->IsEnabled());
    EXPECT_TRUE(downloader->requests().empty());
    // The refused start leaves no trace on disk either: the folder would be made by a job that
    // begins.
    EXPECT_FALSE(fs::exists(target));

    // The search has to end here, or it would go on blocking the start in the second half.
    search->release();
    ASSERT_TRUE(pump_until([&] { return !window->is_searching(); }));
    settle();

    // A page fetch does not block a download.
    search->push_held(episodes(100));
    // The search brought 50 episodes, just one page, so going forward needs a fetch.
    window->on_page_next(enter);
    ASSERT_TRUE(window->is_page_fetching());
    check({0, 1});
    SeenBox summary;
    ExpectMessage e(&summary);
    modal.AddExpectation(e);
    // The first episode has the same address whatever count is asked for, so the one from
    // episodes(1) scripts the first row of the list.
    downloader->script(episodes(1)[0].url, {Step::wait()});
    ASSERT_NO_FATAL_FAILURE(focus(window->controls().result_list));
    key('D', wxMOD_CONTROL);
    EXPECT_TRUE(window->is_downloading());
    ASSERT_TRUE(pump_until([&] { return downloader->waiting(); }));
    downloader->release();
    ASSERT_NO_FATAL_FAILURE(finish());
    expect_summary(summary, 2, target);
    EXPECT_EQ(downloader->requests().size(), 2u);
    // The fetch is let go after the job has ended, so the two overlapped for the whole download.
    search->release();
    ASSERT_TRUE(pump_until([&] { return !window->is_page_fetching(); }));
}

TEST_F(DownloadJobTest, CtrlDWhileRunningDoesNothing) {
    const auto rows = episodes(3);
    populate(rows);
    check({0, 1, 2});
    downloader->script(rows[0].url, {Step::downloading(1 << 20, 10 << 20, 1 << 20), Step::wait()});
    SeenBox summary;
    ExpectMessage expect(&summary);
    modal.AddExpectation(expect);

    ASSERT_NO_FATAL_FAILURE(focus(window->controls().result_list));
    key('D', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return downloader->waiting(); }));
    // 1 of 10 MiB is 10.0 %, and the other 9 MiB take 9 s at 1 MiB per second.
    ASSERT_TRUE(pump_until([&] { return status() == L"Download 1/3:  10.0%  1.00MiB/s  ETA 00:09"; })) << status();
    // The shortcut is tried from the list and from the text field, since the focused control sees
    // a key first.
    for (wxWindow* ctrl : std::initializer_list<wxWindow*>{window->controls().result_list, window->controls().search_text}) {
        ASSERT_NO_FATAL_FAILURE(focus(ctrl));
        key('D', wxMOD_CONTROL);
    }
    // One start and two repeats make three runs of the command.
    EXPECT_EQ(window->downloads, 3) << "the command ran";
    EXPECT_EQ(status(), L"Download 1/3:  10.0%  1.00MiB/s  ETA 00:09") << "and did nothing";
    EXPECT_EQ(downloader->requests().size(), 1u);

    downloader->release();
    ASSERT_NO_FATAL_FAILURE(finish());
    // A second job started by mistake would need a moment to show itself, so events are pumped a
    // little longer before the requests are counted.
    pump_for(std::chrono::milliseconds(100));
    expect_summary(summary, 3, target);
    EXPECT_EQ(downloader->requests().size(), 3u) << "one job, each row once";
    EXPECT_TRUE(sounds.empty()) << "no fertig.wav in the program folder, no sound";
}

// Three jobs in a row share one saved folder: a dated one, one after a restart, and one with an
// empty folder field.
TEST_F(DownloadJobTest, DatedSubFolderIsRememberedAndNestsAfterARestart) {
    populate(episodes(1));
    check({0});
    window->controls().date_cb->SetValue(true);
    SeenBox first, second, third;
    ExpectMessage e1(&first), e2(&second), e3(&third);
    modal.AddExpectation(e1);
    modal.AddExpectation(e2);
    modal.AddExpectation(e3);

    start();
    ASSERT_NO_FATAL_FAILURE(finish());
    // The date comes from the fixture's today, not from the clock, so the folder name is fixed.
    const fs::path dated = target / "2031-05-06";
    expect_summary(first, 1, dated);
    ASSERT_EQ(downloader->requests().size(), 1u);
    EXPECT_EQ(downloader->requests()[0].output.parent_path(), dated);
    EXPECT_TRUE(fs::is_directory(dated));
    // What is saved is the folder with the date, while the text field still holds the one without
    // it. The nesting after the restart follows from this.
    EXPECT_EQ(config::load_download_dir(paths), dated.string());
    EXPECT_EQ(window->controls().folder_text->GetValue(), ui::utf8(target.string())) << "the field keeps what was typed";

    // After a restart the field shows the dated folder, and the option nests another one.
    close_window();
    // The second window gets the same services and with them the same paths, so it reads the
    // setting that the first one saved.
    window = new TestWindow(services);
    settle();
    EXPECT_EQ(window->controls().folder_text->GetValue(), ui::utf8(dated.string()));
    EXPECT_FALSE(window->controls().date_cb->IsChecked());
    populate(episodes(1));
    check({0});
    window->controls().date_cb->SetValue(true);
    // Another day makes the nested folder distinct: ziel/2031-05-06/2031-12-24.
    today = {2031, 12, 24};
    start();
    ASSERT_NO_FATAL_FAILURE(finish());
    expect_summary(second, 1, dated / "2031-12-24");
    // The downloader outlives the window and keeps collecting requests, so the newest one is at
    // the back.
    EXPECT_EQ(downloader->requests().back().output.parent_path(), dated / "2031-12-24");

    // An empty field with the option: the dated folder goes into the default one.
    window->controls().folder_text->SetValue("");
    // The row is still checked and the date option still set from the second job, so nothing has
    // to be chosen again.
    start();
    ASSERT_NO_FATAL_FAILURE(finish());
    const fs::path in_default = paths.DEFAULT_DOWNLOAD_DIR / "2031-12-24";
    expect_summary(third, 1, in_default);
    EXPECT_EQ(downloader->requests().back().output.parent_path(), in_default);
    EXPECT_TRUE(fs::is_directory(in_default));
    EXPECT_EQ(config::load_download_dir(paths), in_default.string());
}

TEST_F(DownloadJobTest, AFolderThatCannotBeMadeStopsTheJobBeforeItStarts) {
    populate(episodes(2));
    check({0, 1});
    // A regular file takes the name that the job would need for a folder.
    std::ofstream(root / "datei") << "keine Ordner";
    const std::string in_the_way = "Eine Datei steht dem Ordner im Weg.";
    // The file blocks the folder itself, a folder below it and the dated folder below it; each
    // message names the full path that failed, with the date. The last case has no path at all:
    // without the date option an empty field is refused.
    const struct {
        fs::path folder;
        bool dated;
        wxString message;
    } cases[] = {
        {root / "datei", false,
         L"Der Speicherordner lässt sich nicht anlegen:\n" + ui::utf8((root / "datei").string()) + "\n\n" +
             ui::utf8(in_the_way)},
        {root / "datei" / "unter", false,
         L"Der Speicherordner lässt sich nicht anlegen:\n" + ui::utf8((root / "datei" / "unter").string()) +
             "\n\n" + ui::utf8(in_the_way)},
        {root / "datei", true,
         L"Der Speicherordner lässt sich nicht anlegen:\n" + ui::utf8((root / "datei" / "2031-05-06").string()) +
             "\n\n" + ui::utf8(in_the_way)},
        {"", false, L"Es ist kein Speicherordner angegeben."},
    };
    // One window serves all the cases: a refused start leaves the rows checked and the button
    // enabled, so the next one can follow at once.
    for (const auto& c : cases) {
        window->controls().folder_text->SetValue(ui::utf8(c.folder.string()));
        window->controls().date_cb->SetValue(c.dated);
        SeenBox box;
        ExpectMessage expect(&box);
        modal.AddExpectation(expect);
        start();
        settle();
        EXPECT_TRUE(box.shown) << c.message;
        EXPECT_EQ(box.message, c.message);
        EXPECT_EQ(box.caption, "Fehler");
        EXPECT_TRUE(box.style & wxICON_ERROR);
        EXPECT_FALSE(window->is_downloading()) << c.message;
        EXPECT_TRUE(window->controls().dl_btn->IsEnabled()) << c.message;
        EXPECT_EQ(status(), "Bereit.");
    }
    EXPECT_TRUE(downloader->requests().empty());
    // The setting is written for a folder that could be made; after four refusals loading still
    // gives the default.
    EXPECT_EQ(config::load_download_dir(paths), paths.DEFAULT_DOWNLOAD_DIR.string()) << "nothing remembered";
    EXPECT_TRUE(fs::is_regular_file(root / "datei"));
}

TEST_F(DownloadJobTest, StatusLineShowsNamesLiterallyAndCut) {
    auto rows = episodes(2);
    // In a wxWidgets label "&" marks a shortcut letter and "&&" stands for one ampersand, so a
    // name set without escaping would lose characters on screen.
    rows[0].show = "Rock & Pop";
    // The angle brackets become underscores, in the status line as in the file name.
    rows[0].title = "A&&B <live>";
    // With an empty show the name starts with the title, without a leading " - ".
    rows[1].show = "";
    rows[1].title.clear();
    // Each "ö" takes two bytes in UTF-8, so 80 of them tell a cut by characters from a cut by
    // bytes.
    for (int i = 0; i < 80; ++i) rows[1].title += "ö";
    populate(rows);
    check({0, 1});
    downloader->script(rows[0].url, {Step::wait()});
    downloader->script(rows[1].url, {Step::wait()});
    SeenBox summary;
    ExpectMessage expect(&summary);
    modal.AddExpectation(expect);

    start();
    const wxString first = L"Starte Download 1/2: Rock & Pop - A&&B _live_ (2026-01-02)";
    ASSERT_TRUE(pump_until([&] { return status() == first; })) << status();
#ifdef __WXGTK__
    // status() reads the text back through wxWidgets, which handles ampersands itself; asking GTK
    // shows whether the escaping really worked.
    EXPECT_EQ(gtk_label_text(window->controls().status_lbl), first.utf8_string()) << "what the screen shows";
#endif

    downloader->release();
    wxString cut;
    // The cut keeps 55 characters, so the date at the end drops out of the line. 55 bytes would
    // end in the middle of the 28th "ö".
    for (int i = 0; i < 55; ++i) cut += L"ö";
    const wxString second = L"Starte Download 2/2: " + cut;
    ASSERT_TRUE(pump_until([&] { return status() == second; })) << status();
#ifdef __WXGTK__
    EXPECT_EQ(gtk_label_text(window->controls().status_lbl), second.utf8_string());
#endif
    downloader->release();
    ASSERT_NO_FATAL_FAILURE(finish());
    const auto requests = downloader->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].output.filename().string(), "Rock & Pop - A&&B _live_ (2026-01-02).mp3");
    EXPECT_EQ(requests[1].output.filename(), fs::path(rows[1].title + " (2026-01-02).mp3"))
        << "the file keeps the whole name";
}

TEST_F(DownloadJobTest, EmptyTitleOnTheSecondPageCountsFromItsFirstRow) {
    auto all = episodes(60);
    // With 50 rows to a page, index 50 is the first row of page 2.
    all[50].title.clear();
    search->push(all);
    search->push(all);  // the fetch brings nothing new, so the loaded second page is shown
    window->controls().search_text->SetValue("Krimi");
    wxCommandEvent enter;
    window->on_search(enter);
    ASSERT_TRUE(pump_until([&] { return !window->is_searching(); }));
    window->on_page_next(enter);
    ASSERT_TRUE(pump_until([&] { return !window->is_page_fetching(); }));
    settle();
    // Makes sure that page 2 is on screen before the row is checked.
    ASSERT_EQ(cell(0, Col::COL_NR), "51");
    check({0});
    SeenBox summary;
    ExpectMessage expect(&summary);
    modal.AddExpectation(expect);
    start();
    ASSERT_NO_FATAL_FAILURE(finish());
    ASSERT_EQ(downloader->requests().size(), 1u);
    // The substitute name counts rows on the page: the 51st episode becomes "Episode_1", not
    // "Episode_51".
    EXPECT_EQ(downloader->requests()[0].output.filename().string(), "Sendung - Episode_1 (2026-01-02).mp3");
    EXPECT_EQ(mark(0), L"✓ Fertig");
}

// Marks belong to episodes: paging during a job never writes one beside another episode.
TEST_F(DownloadJobTest, MarksStayWithTheirEpisodesWhilePagingAndThroughAFetch) {
    const auto all = episodes(100);
    search->push(all);
    window->controls().search_text->SetValue("Krimi");
    wxCommandEvent command;
    window->on_search(command);
    ASSERT_TRUE(pump_until([&] { return !window->is_searching(); }));
    settle();
    // Reads the status cells of all rows shown, so a mark on a wrong row is noticed as well as one
    // that was lost.
    auto page_marks = [&] {
        std::vector<wxString> marks;
        for (long row = 0; row < window->controls().result_list->GetItemCount(); ++row) marks.push_back(mark(row));
        return marks;
    };
    // Builds the expected page: 50 empty marks except for the rows given. A page with another
    // number of rows would not compare equal.
    auto only = [](std::map<long, wxString> marked) {
        std::vector<wxString> marks(50);
        for (const auto& [row, text] : marked) marks[row] = text;
        return marks;
    };

    check({1, 3});
    // Two waits hold the first episode once while loading and once while converting, so the page
    // can be turned in between.
    downloader->script(all[1].url, {Step::wait(), Step::finished(), Step::wait()});
    downloader->script(all[3].url, {Step::wait()});
    SeenBox summary;
    ExpectMessage expect(&summary);
    modal.AddExpectation(expect);
    start();
    ASSERT_TRUE(pump_until([&] { return mark(1) == L"Lädt…"; }));

    window->on_page_next(command);  // loaded: no request, also during the job
    settle();
    ASSERT_EQ(cell(0, Col::COL_NR), "51");
    // From here to the return to page 1 the job changes marks of rows that are not on screen.
    downloader->release();
    ASSERT_TRUE(pump_until([&] { return status() == L"Download 1/2 fertig, konvertiere…"; })) << status();
    downloader->release();
    ASSERT_TRUE(pump_until([&] { return status().StartsWith("Starte Download 2/2"); })) << status();
    settle();
    EXPECT_EQ(page_marks(), only({})) << "page 2 shows none of page 1's marks";

    window->on_page_prev(command);
    settle();
    // Both marks changed while page 2 was shown, so they must have been kept with the episodes and
    // not in the list control.
    EXPECT_EQ(page_marks(), only({{1, L"✓ Fertig"}, {3, L"Lädt…"}}));
    window->on_page_next(command);
    settle();
    downloader->release();
    ASSERT_NO_FATAL_FAILURE(finish());
    EXPECT_TRUE(summary.shown);
    EXPECT_EQ(page_marks(), only({}));

    // A fetch that moves the first episode onto page 3 takes its mark along.
    auto moved = episodes(150, "N");
    // Index 120 is row 20 of page 3 and index 51 is row 1 of page 2; the other episodes are new
    // ones.
    moved[120] = all[1];
    moved[51] = all[3];
    search->push(moved);
    // Page 3 is not loaded yet, so this step fetches and replaces the whole result.
    window->on_page_next(command);
    ASSERT_TRUE(pump_until([&] { return !window->is_page_fetching(); }));
    settle();
    ASSERT_EQ(cell(0, Col::COL_NR), "101");
    EXPECT_EQ(page_marks(), only({{20, L"✓ Fertig"}}));
    window->on_page_prev(command);
    settle();
    // The second episode moved too, from page 1 to page 2, and brings its mark along.
    EXPECT_EQ(page_marks(), only({{1, L"✓ Fertig"}}));
    window->on_page_prev(command);
    settle();
    EXPECT_EQ(page_marks(), only({})) << "page 1 holds other episodes now";

    // A new search clears every mark, also for episodes it brings again.
    search->push(all);
    // The search brings back the very episodes that were downloaded, so leftover marks would show
    // up on rows 1 and 3.
    window->on_search(command);
    ASSERT_TRUE(pump_until([&] { return !window->is_searching(); }));
    settle();
    EXPECT_EQ(page_marks(), only({}));
}

// The window is closed while the first download is held; after that both rows still have something
// to report, the second one an error.
TEST_F(DownloadJobTest, ClosingTheWindowMidJobDropsItsReports) {
    const auto rows = episodes(2);
    populate(rows);
    check({0, 1});
    downloader->script(rows[0].url, {Step::wait(), Step::downloading(1 << 20, 2 << 20, 1 << 20),
                                     Step::finished()});
    downloader->script(rows[1].url, {Step::failure("kaputt")});
    start();
    ASSERT_TRUE(pump_until([&] { return downloader->waiting(); }));

    // The thread goes on while the closed window waits for its deletion; its
    // marks, boxes and the summary would each fail this test as an unexpected
    // dialog or a crash if they reached the window.
    window->Close(true);
    // The closed window will be deleted by wxWidgets, so the pointer is cleared and nothing here
    // uses it again.
    window = nullptr;
    downloader->release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Sleeps instead of pumping events, so the reports pile up while the window waits for its
    // deletion; pump_for() below then lets both take their course.
    while (downloader->finished_calls() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(downloader->finished_calls(), 2u);
    pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(downloader->requests().size(), 2u);
    // The summary's chime is dropped along with the boxes.
    EXPECT_TRUE(sounds.empty());
}

// The whole way with the real media downloader and ffmpeg, from a loopback server.
TEST_F(DownloadJobTest, RealMediaDownloaderSavesTheEpisode) {
    const fs::path source = root / "quelle.mp3";
    // Makes a 3 s tone at 128 kbit/s, about 48000 bytes.
    const std::string make = "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i sine=frequency=440:duration=3 "
                             "-c:a libmp3lame -b:a 128k -f mp3 '" + source.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::ostringstream bytes;
    bytes << std::ifstream(source, std::ios::binary).rdbuf();
    const std::string mp3 = bytes.str();
    // At 40000 bytes per second the file takes more than a second to send, long enough for
    // progress reports to reach the window.
    test_support::LoopbackServer server(
        [mp3](const std::string& raw) { return test_support::range_reply(raw, mp3, "audio/mpeg"); },
        {.bytes_per_second = 40000});

    // The window from SetUp() was built with the scripted downloader, so it is replaced by one
    // that gets the changed services.
    window->Destroy();
    // value() throws if no ffmpeg is found, which fails the test here and not later in the middle
    // of a job.
    services.download = [ffmpeg = fs::absolute(platform::find_executable("ffmpeg").value())](
                            const download::Request& r, download::Conversions& conversions,
                            const download::Done& done) {
        download::Request request = r;
        request.ffmpeg = ffmpeg;  // as a start resolves it
        download::download(request, conversions, done);
    };
    window = new TestWindow(services);
    settle();
    window->controls().folder_text->SetValue(ui::utf8(target.string()));
    auto rows = episodes(1);
    // The colon and the slash each become an underscore in the file name; a slash kept as it is
    // would name a sub-folder.
    rows[0].title = "Krimi: Teil 1/2";
    rows[0].url = server.url("/folge.mp3");
    populate(rows);
    check({0});
    SeenBox summary;
    ExpectMessage expect(&summary);
    modal.AddExpectation(expect);

    start();
    bool saw_progress = false;
    ASSERT_TRUE(pump_until(
        [&] {
            // The progress text is soon replaced, so each poll looks for it and the flag remembers
            // that it was seen once.
            saw_progress = saw_progress || status().StartsWith("Download 1/1:  ");
            return !window->is_downloading();
        },
        std::chrono::seconds(30)));
    settle();
    EXPECT_TRUE(saw_progress) << "progress reached the status line";
    expect_summary(summary, 1, target);
    EXPECT_EQ(mark(0), L"✓ Fertig");
    std::vector<std::string> files;
    // Lists the whole folder and not just the expected name, so a leftover file would break the
    // comparison.
    for (const auto& entry : fs::directory_iterator(target)) files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"Sendung - Krimi_ Teil 1_2 (2026-01-02).mp3"}) << "no temporary file left";
    EXPECT_GT(fs::file_size(target / "Sendung - Krimi_ Teil 1_2 (2026-01-02).mp3"), 10000u);
}

TEST_F(DownloadJobTest, TheDefaultSoundPlayerSaysNothingAboutABrokenFile) {
    // Counts each log record and shows nothing, so a message from the player becomes a number to
    // check.
    struct Counting : wxLog {
        int records = 0;
        void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override { ++records; }
    };
    auto* counting = new Counting;
    // The earlier target is kept and put back before the counter is deleted, so the log never
    // points at a deleted object.
    wxLog* before = wxLog::SetActiveTarget(counting);
    std::ofstream(root / "kaputt.wav") << "RIFF nonsense";
    // Three inputs in turn: a file with broken content, a path without a file and a proper sound;
    // none of them may log.
    ui::play_wav(root / "kaputt.wav");
    ui::play_wav(root / "fehlt.wav");
    ui::play_wav(CHIME_FILE);
    wxLog::SetActiveTarget(before);
    EXPECT_EQ(counting->records, 0);
    delete counting;
}

}  // namespace
}  // namespace test
