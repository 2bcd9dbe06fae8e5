// Starting a download and carrying its reports back, without a window.
#include "download/runner.h"

#include "config/paths.h"
#include "config/settings.h"
#include "results/pages.h"
#include "tests/support/post_queue.h"
#include "tests/support/temp_dir.h"
#include "text/path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using download::Started;
using download::Outcome;
using download::Request;

// Drives download::Runner without a window: it is handed a fetch function, a fixed date, a chime
// callback, the posting end of a queue and a view that writes its reports down as text. start()
// answers at once with a Started value, while the end of the job arrives through the queue, so a
// test that wants it calls run_until and waits for the view's done flag. The view asks its runner
// for is_downloading when the job ends, so its runner pointer must be set before the queue is run.
struct RecordingView : download::JobView {
    std::vector<std::string> events;
    bool done = false;
    const download::Runner* runner = nullptr;
    // Starts as true, so a later check for false passes only if job_done really came and found the
    // runner idle.
    bool downloading_at_done = true;

    // The progress value is dropped. The "status " prefix is what the marks test uses to sort
    // statuses from the other events.
    void job_status(const std::string& text, std::optional<double>) override { events.push_back("status " + text); }
    void job_mark(const catalogue::Episode& record, download::EpisodeState state) override {
        events.push_back("mark " + record.title + ": " + results::mark_text(state));
    }
    void job_box(const std::string& message, const std::string&, download::BoxIcon) override {
        events.push_back("box " + message);
    }
    void job_done(std::size_t total, const std::string&) override {
        events.push_back("done " + std::to_string(total));
        // Asked inside the callback and kept, because a look at the runner after the queue has run
        // would not show what the view saw at this moment.
        downloading_at_done = runner->is_downloading();
        done = true;
    }
};

catalogue::Episode episode(const std::string& title, const std::string& url) {
    catalogue::Episode e;
    e.title = title;
    e.url = url;
    return e;
}

// Members are built in the order they are declared, and runner stands last because its initialiser
// uses paths, queue and view. Destruction goes backwards, so the runner is gone before the things
// it was given.
class RunnerTest : public ::testing::Test {
protected:
    // The members, runner included, already exist when this runs; what is left is the installation
    // folder on disk and the view's way back to the runner.
    void SetUp() override {
        fs::create_directories(tmp.path / "Sendefang");
        view.runner = &runner;
    }

    // Both flags come out false, so a test switches on date_subfolder or searching itself.
    download::StartRequest request(download::WorkList selections, const fs::path& folder) {
        return {std::move(selections), text::path_to_utf8(folder), false, "mp3", "192", false};
    }

    test_support::TempDir tmp;
    const config::InstallPaths paths = config::InstallPaths::for_program_folder(tmp.path / "Sendefang");
    test_support::PostQueue queue;
    RecordingView view;
    std::vector<std::string> fetched;
    std::vector<fs::path> sounds;
    download::Runner runner{paths, download::synchronous([this](const Request& r) {
                                // Recorded before the possible throw, so fetched counts attempts
                                // and not successes: one good and one broken address give two
                                // entries.
                                fetched.push_back(r.url);
                                if (r.url.find("kaputt") != std::string::npos) throw std::runtime_error("HTTP 404");
                                return Outcome{};
                            }),
                            [] { return download::LocalDate{2031, 5, 6}; },
                            [this](const fs::path& wav) { sounds.push_back(wav); }, queue.post(), view};
};

// Without a date the typed text comes back as it is, even when empty. The fallback steps in only
// when a dated folder needs a parent, and month and day are padded to two digits: 2031, 5, 6
// becomes 2031-05-06.
TEST(TargetFolder, DateSubFolderGoesInsideTheTypedOneOrTheDefault) {
    const fs::path fallback = fs::path("standard") / "downloads";
    const download::LocalDate date{2031, 5, 6};
    const struct {
        std::string typed;
        bool dated;
        fs::path expected;
    } cases[] = {
        {"ziel", false, "ziel"},
        {"", false, ""},
        {"ziel", true, fs::path("ziel") / "2031-05-06"},
        {"", true, fallback / "2031-05-06"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::path_from_utf8(download::target_folder(c.typed, c.dated, date, fallback)), c.expected)
            << c.typed << " " << c.dated;
}

// Two reasons to refuse hold at first, an empty selection and a running search, and the empty
// selection wins. Once an episode is selected, the search alone gives busy.
TEST_F(RunnerTest, GuardsComeInTheirOrder) {
    std::string error;
    auto searching = request({}, tmp.path / "ziel");
    searching.searching = true;
    EXPECT_EQ(runner.start(searching, error), Started::nothing_checked) << "asked first, also during a search";
    searching.selections = {{0, episode("A", "https://a.example/a.mp3")}};
    EXPECT_EQ(runner.start(searching, error), Started::busy);
    EXPECT_FALSE(runner.is_downloading());
    EXPECT_FALSE(fs::exists(tmp.path / "ziel")) << "a refused start makes no folder";
}

TEST_F(RunnerTest, AFolderThatCannotBeMadeSaysWhyAndStartsNothing) {
    // A plain file under the folder's name makes creating the folder fail without any change of
    // permissions.
    std::ofstream(tmp.path / "datei") << "x";
    const download::WorkList one = {{0, episode("A", "https://a.example/a.mp3")}};
    std::string error;
    EXPECT_EQ(runner.start(request(one, tmp.path / "datei"), error), Started::folder_failed);
    // Only the beginning is compared, as the reason after the blank line is not the program's own
    // fixed wording.
    EXPECT_TRUE(error.starts_with("Der Speicherordner lässt sich nicht anlegen:\n" +
                                  text::path_to_utf8(tmp.path / "datei") + "\n\n"))
        << error;
    // No date is asked for, so target_folder hands the empty text back instead of the default, and
    // the runner has no folder to make. The answer is the same Started value with a sentence of
    // its own.
    EXPECT_EQ(runner.start(request(one, ""), error), Started::folder_failed);
    EXPECT_EQ(error, "Es ist kein Speicherordner angegeben.");
    EXPECT_FALSE(runner.is_downloading());
    EXPECT_TRUE(fetched.empty());
}

TEST_F(RunnerTest, MarksNameTheirRecordsAndTheEndClearsTheRunningState) {
    std::ofstream(paths.SOUND_FILE) << "RIFF";
    // Rows 4 and 7 of the page shown: the marks must name these records, not rows.
    const download::WorkList work = {{4, episode("Erste", "https://a.example/gut.mp3")},
                                     {7, episode("Zweite", "https://a.example/kaputt.mp3")}};
    auto dated = request(work, tmp.path / "ziel");
    dated.date_subfolder = true;
    std::string error;
    ASSERT_EQ(runner.start(dated, error), Started::running);
    // The end of the job waits in the queue until run_until below, so the runner still counts as
    // downloading here and the second start is refused.
    EXPECT_TRUE(runner.is_downloading());
    EXPECT_EQ(runner.start(dated, error), Started::busy) << "one job at a time";
    const fs::path folder = tmp.path / "ziel" / "2031-05-06";
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(config::load_download_dir(paths), text::path_to_utf8(folder)) << "the dated folder is remembered";

    ASSERT_TRUE(queue.run_until([&] { return view.done; }, std::chrono::seconds(5)));
    EXPECT_FALSE(runner.is_downloading());
    EXPECT_FALSE(view.downloading_at_done) << "the view draws the end of a finished job";
    // Status texts take their second turn in the window, so only each kind keeps its order here.
    std::vector<std::string> statuses, others;
    for (const std::string& e : view.events) (e.starts_with("status ") ? statuses : others).push_back(e);
    EXPECT_EQ(statuses, (std::vector<std::string>{"status Starte Download 1/2: Erste",
                                                  "status Starte Download 2/2: Zweite"}));
    EXPECT_EQ(others, (std::vector<std::string>{
                               "mark Erste: Lädt…",
                               "mark Erste: ✓ Fertig",
                               "mark Zweite: Lädt…",
                               "mark Zweite: ✗ Fehler",
                               "box Fehler bei:\nZweite\n\nHTTP 404",
                               "done 2",
                           }));
    // One chime for the whole job, although it held two episodes and the second failed.
    EXPECT_EQ(sounds, std::vector<fs::path>{paths.SOUND_FILE});
    EXPECT_EQ(fetched.size(), 2u);
}

TEST_F(RunnerTest, EachRunnerKeepsToTheInstallationItIsHanded) {
    // Another installation beside the fixture's: its default folder takes the
    // dated one, its settings file remembers it and its chime is played.
    fs::create_directories(tmp.path / "andere" / "Sendefang");
    const config::InstallPaths other = config::InstallPaths::for_program_folder(tmp.path / "andere" / "Sendefang");
    // Both installations get a sound file, so a mix-up would show as the wrong path in sounds and
    // not merely as silence.
    std::ofstream(other.SOUND_FILE) << "RIFF";
    std::ofstream(paths.SOUND_FILE) << "RIFF";
    RecordingView other_view;
    download::Runner other_runner{other, download::synchronous([](const Request&) { return Outcome{}; }),
                                  [] { return download::LocalDate{2031, 5, 6}; },
                                  [this](const fs::path& wav) { sounds.push_back(wav); }, queue.post(), other_view};
    // SetUp does this only for the fixture's own view; job_done would otherwise go through a null
    // pointer.
    other_view.runner = &other_runner;

    // An empty folder together with a date is the combination that leads to the default folder,
    // here DEFAULT_DOWNLOAD_DIR / "2031-05-06" of the other installation.
    auto dated = request({{0, episode("A", "https://a.example/a.mp3")}}, "");
    dated.date_subfolder = true;
    std::string error;
    ASSERT_EQ(other_runner.start(dated, error), Started::running) << error;
    const fs::path folder = other.DEFAULT_DOWNLOAD_DIR / "2031-05-06";
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(config::load_download_dir(other), text::path_to_utf8(folder));
    EXPECT_FALSE(fs::exists(paths.CONFIG_FILE)) << "the other installation's setting is left alone";
    EXPECT_FALSE(fs::exists(paths.DEFAULT_DOWNLOAD_DIR));
    ASSERT_TRUE(queue.run_until([&] { return other_view.done; }, std::chrono::seconds(5)));
    EXPECT_EQ(sounds, std::vector<fs::path>{other.SOUND_FILE});
}

}  // namespace
