// The download job's progress on the taskbar button, through the seam: the
// meter's rules on their own, then the calls a real job in the window makes.
#include "window_fixture.h"

#include "download/job.h"
#include "tests/support/temp_dir.h"
#include "text/path.h"
#include "ui/app_icon.h"
#include "ui/taskbar_progress.h"
#include "ui/utf8.h"

#include <gmock/gmock.h>
#include <algorithm>
#include <map>
#include <sstream>
#include <wx/iconbndl.h>

namespace test {
namespace {

using Step = ScriptedDownload::Step;
using State = download::EpisodeState;

// Writes down every call, and the state the button would show.
class RecordingButton : public ui::TaskbarButton {
public:
    // Stores the value and logs the call, so tests can check both the latest state and the exact
    // order of calls. Setting a range does not count as showing the bar; set_value does that.
    void set_range(int range) override {
        this->range = range;
        log.push_back("range " + std::to_string(range));
    }
    void set_value(int value) override {
        this->value = value;
        shown = true;
        log.push_back("value " + std::to_string(value));
    }
    void set_error(bool error) override {
        this->error = error;
        log.push_back(error ? "error on" : "error off");
    }
    // Drops the error without logging "error off", which is why a job that ends under an open box
    // logs "error on|clear". Range and value keep their last numbers, so after the end shown has
    // to be read and not value.
    void clear() override {
        shown = false;
        error = false;
        log.push_back("clear");
    }

    std::vector<std::string> log;
    int range = 0, value = 0;
    bool error = false, shown = false;
};

std::string joined(const std::vector<std::string>& log) {
    std::string out;
    for (const std::string& entry : log) out += (out.empty() ? "" : "|") + entry;
    return out;
}

// Runs a script of events ("begin 4 7", "mark 7" (its download starts),
// "convert 7", "done 7", "present 7", "fail 7", "gauge 42", "gauge -",
// "open", "close", "end")
// against a meter with a recording button; the numbers name episodes by
// their address.
catalogue::Episode at(const std::string& url) {
    catalogue::Episode episode;
    episode.url = url;
    return episode;
}

// Plays the events in order on one meter and returns the button's calls joined by "|". Only calls
// that reach the button appear, so an event without effect leaves no trace in the result.
std::string run(const std::vector<std::string>& events) {
    auto button = std::make_shared<RecordingButton>();
    ui::JobProgress meter;
    for (const std::string& event : events) {
        std::istringstream in(event);
        std::string verb;
        in >> verb;
        if (verb == "begin") {
            std::vector<catalogue::Episode> episodes;
            // Reads the rest of the line, so "begin 4 7 9" makes a job of three episodes and a
            // range of 300.
            for (std::string url; in >> url;) episodes.push_back(at(url));
            meter.begin(button, episodes);
        } else if (const std::map<std::string, State> states = {{"mark", State::loading},
                                                                  {"convert", State::converting},
                                                                  {"done", State::done},
                                                                  {"present", State::present},
                                                                  {"fail", State::failed}};
                   states.contains(verb)) {
            std::string url;
            in >> url;
            meter.marked(at(url), states.at(verb));
        } else if (verb == "gauge") {
            std::string value;
            in >> value;
            // "-" stands for a report without a number, which the meter receives as nullopt. This
            // is not the same as 0.
            meter.gauge(value == "-" ? std::nullopt : std::optional<double>(std::stod(value)));
        } else if (verb == "open") {
            meter.error_box_opened();
        } else if (verb == "close") {
            meter.error_box_closed();
        } else if (verb == "end") {
            meter.end();
        } else {
            // Records a failure for a misspelt verb but goes on, so the remaining events still
            // run.
            ADD_FAILURE() << "unknown event " << event;
        }
    }
    return joined(button->log);
}

TEST(JobProgress, TurnsTheJobsReportsIntoTheButtonsStates) {
    struct Case {
        const char* what;
        std::vector<std::string> events;
        std::string calls;
    };
    // The three calls that begin makes for a job of three episodes; most expected logs start with
    // them.
    const std::string start = "range 300|value 0|error off";
    // In the first case 42 % of a download is 21 steps, its end 50 and the finished episode 100.
    // Episode 7 at 50 % adds 25, giving 125. Episode 9 at 99.9 % adds 49.95 to that, and 174.95 is
    // cut to 174. An event that leaves the total unchanged, such as "convert 4" after "gauge 100",
    // makes no call, so the logs also prove that values are not repeated.
    const Case cases[] = {
        {"each episode counts a hundred steps, its download the first half",
         {"begin 4 7 9", "mark 4", "gauge 42", "gauge 100", "convert 4", "done 4", "mark 7", "gauge 50", "mark 9",
          "gauge 99.9", "end"},
         start + "|value 21|value 50|value 100|value 125|value 174|clear"},
        {"conversions that end out of order each count once",
         {"begin 4 7 9", "mark 4", "gauge 100", "convert 4", "mark 7", "gauge 100", "convert 7", "done 7", "done 4"},
         start + "|value 50|value 100|value 150|value 200"},
        {"an episode's first report, before its mark, does not run the bar back",
         {"begin 4 7 9", "mark 4", "gauge 100", "gauge 0", "mark 7", "gauge 0", "gauge 10"},
         start + "|value 50|value 55"},
        {"a skipped row (no address, no mark) jumps ahead",
         {"begin 4 7 9", "mark 4", "gauge 100", "mark 9", "gauge 10"},
         start + "|value 50|value 150|value 155"},
        {"a file already there and a failure end their episodes too",
         {"begin 4 7 9", "mark 4", "gauge 40", "present 4", "mark 7", "fail 7", "mark 9", "convert 9"},
         start + "|value 20|value 100|value 200|value 250"},
        {"rows outside the job and gauges without a number change nothing",
         {"begin 4 7 9", "mark 5", "gauge -", "gauge 30"}, start + "|value 15"},
        {"a gauge beyond 100 stays within its episode's download",
         {"begin 4 7 9", "gauge 250", "gauge -3"}, start + "|value 50"},
        {"a failed episode's box turns the bar red while it waits",
         {"begin 4 7 9", "mark 4", "open", "gauge 50", "close", "end"},
         start + "|error on|value 25|error off|clear"},
        {"boxes standing on each other: red until the last one closes",
         {"begin 4 7 9", "open", "open", "close", "close", "end"}, start + "|error on|error off|clear"},
        {"the job ends while a box waits: the bar goes when it closes",
         {"begin 4 7 9", "open", "end", "close"}, start + "|error on|clear"},
        {"reports after the end show nothing",
         {"begin 4 7 9", "end", "mark 7", "gauge 50", "end", "close"}, start + "|clear"},
        {"the next job starts from zero",
         {"begin 4", "gauge 80", "end", "begin 1 2", "gauge 10"},
         "range 100|value 0|error off|value 40|clear|range 200|value 0|error off|value 5"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.events), c.calls) << c.what;
}

// Hands a job's reports to a meter as the window does: the states and the
// gauges as they come, the words of the status line and the marks unread.
class MeterSink : public download::JobSink {
public:
    // Maps each row's number to its episode, because the job reports marks by row while the meter
    // wants the episode. The records are copied; the meter is only referenced and has to outlive
    // the sink.
    MeterSink(ui::JobProgress& meter, const download::WorkList& rows) : _meter(meter) {
        for (const download::WorkItem& row : rows) _records[row.sel] = row.record;
    }
    void status(const std::string&, std::optional<double> gauge) override { _meter.gauge(gauge); }
    // Looks the row up with at(), so a mark for a row outside the work list throws instead of
    // adding an empty episode.
    void mark(long row, State state) override { _meter.marked(_records.at(row), state); }
    // Boxes are dropped here, so the failed episode in the test below leaves no "error on" in the
    // log.
    void box(const std::string&, const std::string&, download::BoxIcon) override {}
    void done(std::size_t, const std::string&) override { _meter.end(); }

private:
    ui::JobProgress& _meter;
    std::map<long, catalogue::Episode> _records;
};

// The meter follows the job itself, not the words it shows: renaming a mark
// in results/ moves no bar. (When the meter compared the job's words, a
// rename of "Lädt…" in the job alone made it count a loading episode done.)
TEST(JobProgress, FollowsTheJobsOwnReports) {
    test_support::TempDir folder("sendefang-meter");
    download::WorkList rows;
    for (const char* name : {"eins", "zwei", "drei"}) {
        catalogue::Episode e = at(std::string("https://media.example/") + name + ".mp3");
        e.title = name;
        // The row number is the list's size before the insertion, so the rows count 0, 1, 2.
        rows.push_back({static_cast<long>(rows.size()), e});
    }
    // Each address takes a different way through the job: "zwei" fails, "drei" is already there,
    // and "eins" reports half, then all of its 1000 bytes and ends converted.
    const download::Downloader download = download::synchronous([](const download::Request& r) {
        if (r.url.ends_with("zwei.mp3")) throw download::Error("HTTP-Fehler 404 (Not Found)");
        if (r.url.ends_with("drei.mp3")) return download::Outcome::already_present;
        r.progress({download::Stage::downloading, 500, 1000, 1 << 20});
        r.progress({download::Stage::finished, 1000, 1000, 0});
        return download::Outcome::converted;
    });
    auto button = std::make_shared<RecordingButton>();
    ui::JobProgress meter;
    std::vector<catalogue::Episode> episodes;
    for (const download::WorkItem& row : rows) episodes.push_back(row.record);
    // The sink passes on gauges, marks and the end but no start, so the meter has to be given its
    // episodes before the job runs.
    meter.begin(button, episodes);
    MeterSink sink(meter, rows);
    download::run_job(rows, {text::path_to_utf8(folder.path), "mp3", "128"}, download, sink);
    // "eins" gives 25 at half its download, 50 at its end and 100 when converted. The failure of
    // "zwei" and the file already there for "drei" each add a full 100, and the job's end clears
    // the bar.
    EXPECT_EQ(joined(button->log), "range 300|value 0|error off|value 25|value 50|value 100|value 200|value 300|clear");
}

// A message box that, when it shows, notes what the taskbar button shows.
class ExpectBoxWithButton : public wxExpectModalBase<wxMessageDialog, ExpectBoxWithButton> {
public:
    // Both raw pointers are written when the box shows, so the objects behind them have to live
    // until then.
    ExpectBoxWithButton(SeenBox* seen, std::shared_ptr<RecordingButton> button, RecordingButton* at_box)
        : _seen(seen), _button(std::move(button)), _at_box(at_box) {}

protected:
    // Runs in place of the real dialog. It copies the whole button, log included, because the live
    // one changes as soon as the box is answered.
    int OnInvoked(wxMessageDialog* dlg) const override {
        *_seen = {dlg->GetMessage(), dlg->GetTitle(), dlg->GetMessageDialogStyle(), true};
        *_at_box = *_button;
        return wxID_OK;
    }

private:
    SeenBox* _seen;
    std::shared_ptr<RecordingButton> _button;
    RecordingButton* _at_box;
};

class TaskbarJobTest : public WindowTest {
protected:
    // The factory is put into services before the new window is built from them. The base class's
    // window was built without it, so that one is destroyed first, and settle() gives its deferred
    // deletion time to happen.
    void SetUp() override {
        WindowTest::SetUp();
        // A window of its own, given the recording button.
        window->Destroy();
        settle();
        // The lambda holds its own share of the button, so the window and the test work on the
        // same object.
        services.taskbar = [b = button](wxFrame&) { return b; };
        window = new TestWindow(services);
        window->controls().folder_text->SetValue(ui::utf8((root / "ziel").string()));
        settle();
    }

    // Created with the fixture object, before SetUp runs, so the factory captures a button and not
    // a null pointer.
    std::shared_ptr<RecordingButton> button = std::make_shared<RecordingButton>();
};

TEST_F(TaskbarJobTest, AJobWithAFailedEpisodeShowsOnTheButton) {
    const auto rows = episodes(3);
    populate(rows);
    for (long row : {0L, 1L, 2L}) window->controls().result_list->CheckItem(row, true);
    settle();
    downloader->script(rows[0].url, {Step::downloading(500, 1000, 1 << 20), Step::wait(),
                                     Step::finished()});
    downloader->script(rows[1].url, {Step::failure("HTTP-Fehler 404 (Not Found)")});
    // The wait comes first, which holds the job after the second episode's failure. The value then
    // rests at 200 until the second release, and the checks in between cannot race with the third
    // download.
    downloader->script(rows[2].url, {Step::wait(), Step::downloading(1000, 1000, 1 << 20),
                                     Step::finished()});
    SeenBox failed, summary;
    RecordingButton at_failure, at_summary;
    // The failure's box opens during the job and the summary after it, so the expectations are
    // added in that order.
    ExpectBoxWithButton e1(&failed, button, &at_failure), e2(&summary, button, &at_summary);
    modal.AddExpectation(e1);
    modal.AddExpectation(e2);

    wxCommandEvent click;
    window->on_download(click);
    // Half of the first episode's download: a quarter of its share.
    ASSERT_TRUE(pump_until([&] { return button->value == 25; })) << joined(button->log);
    EXPECT_EQ(button->range, 300);
    EXPECT_FALSE(button->error);

    downloader->release();
    // Also waits for the error to go off again, so that the checks run after the box has closed
    // and its state was copied.
    ASSERT_TRUE(pump_until([&] { return failed.shown && button->value == 200 && !button->error; }))
        << joined(button->log);
    EXPECT_EQ(failed.caption, "Download-Fehler");
    EXPECT_TRUE(at_failure.error) << "red while the failure's box is open: " << joined(at_failure.log);
    EXPECT_EQ(at_failure.value, 200) << "the failed episode counts as done";
    EXPECT_TRUE(at_failure.shown);

    downloader->release();
    ASSERT_TRUE(pump_until([&] { return !window->is_downloading(); }, std::chrono::seconds(10)));
    settle();
    EXPECT_TRUE(summary.shown);
    // The bar is cleared before the summary opens, so an unanswered summary does not leave a full
    // bar on the button.
    EXPECT_FALSE(at_summary.shown) << "the bar is gone when the summary shows: " << joined(at_summary.log);
    EXPECT_FALSE(button->shown);
    ASSERT_FALSE(button->log.empty());
    EXPECT_EQ(button->log.back(), "clear");
    // The first episode gives 25, 50 and 100. The failure raises the value to 200 before the box
    // turns the bar red, and the third episode adds 50 for its download and 50 for its end.
    EXPECT_THAT(button->log, testing::ElementsAreArray(std::vector<std::string>{
                                 "range 300", "value 0", "error off", "value 25", "value 50", "value 100", "value 200",
                                 "error on", "error off", "value 250", "value 300", "clear"}))
        << joined(button->log);
}

TEST_F(TaskbarJobTest, WindowsCarryTheProgramsIcon) {
    const wxIconBundle icons = window->GetIcons();
    ASSERT_EQ(icons.GetIconCount(), ui::icon_pngs().size());
    for (const ui::IconPng& png : ui::icon_pngs()) {
        // Asks for the exact size, so a missing one gives an invalid icon instead of a
        // neighbouring size.
        const wxIcon icon = icons.GetIconOfExactSize(wxSize(png.size, png.size));
        EXPECT_TRUE(icon.IsOk()) << "no icon of " << png.size << " pixels";
    }
    // The loop above only compares the window with the program's own list. This one checks the
    // list itself, which could otherwise lose a size unnoticed.
    for (int size : {16, 32, 48, 256}) {
        EXPECT_TRUE(std::any_of(ui::icon_pngs().begin(), ui::icon_pngs().end(),
                                [&](const ui::IconPng& p) { return p.size == size; }))
            << size;
    }
}

}  // namespace
}  // namespace test
