// The name an episode is saved under: files already there, episodes of one name, letter case,
// and a file that took the name meanwhile.
#include "tests/download/media_fixture.h"
#include "results/pages.h"

namespace {

using namespace media_test;

TEST_F(MediaDownloader, ACutFileOfTheEpisodeIsReplacedByTheWholeOne) {
    const std::string& long_mp3 = sources().long_mp3();  // 20 s
    LoopbackServer server([&](const std::string& raw) {
        const bool other = raw.starts_with("GET /other");
        return test_support::serve_file(raw, {.bytes = other ? sources().mp3() : long_mp3, .etag = "\"v1\""});
    });
    const std::string url = server.url("/e.mp3"), other_url = server.url("/other.mp3");
    save_cut_file(long_mp3, 10, url, dir / "e.mp3");
    // Another episode of the same name, under the next number.
    save_cut_file(sources().mp3(), 8, other_url, dir / "e (2).mp3");
    const std::string other_bytes = read_file(dir / "e (2).mp3");

    media::Request r = request_for(url, "e.mp3");
    r.duration_seconds = 20;
    EXPECT_EQ(media::download(r), media::Outcome::converted);
    EXPECT_EQ(server.requests().size(), 1u);
    expect_duration(dir / "e.mp3", 20);
    EXPECT_EQ(read_file(dir / "e (2).mp3"), other_bytes);
    EXPECT_EQ(entries(), (std::set<std::string>{"e.mp3", "e (2).mp3"}));

    // Now whole, it is there; so is the other episode under its number.
    EXPECT_EQ(media::download(r), media::Outcome::already_present);
    media::Request other = request_for(other_url, "e.mp3");
    other.duration_seconds = 8;
    EXPECT_EQ(media::download(other), media::Outcome::already_present);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(MediaDownloader, AnExistingFileIsNotFetchedAgainUnlessItIsEmpty) {
    LoopbackServer server([](const std::string& raw) { return range_reply(raw, sources().mp3(), "audio/mpeg"); });
    const fs::path existing = dir / "schon da.mp3";
    std::ofstream(existing) << "the earlier download";
    EXPECT_EQ(media::download(request_for(server.url("/e.mp3"), "schon da.mp3")), media::Outcome::already_present);
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_EQ(read_file(existing), "the earlier download");
    EXPECT_TRUE(reports.empty());

    // Not even ffmpeg is needed for that.
    media::Request r = request_for(server.url("/e.mp3"), "schon da.mp3");
    r.ffmpeg = dir / "no-ffmpeg-here";
    EXPECT_EQ(media::download(r), media::Outcome::already_present);

    // An empty file is what a power cut leaves under the final name: it is replaced.
    std::ofstream(existing, std::ios::trunc).close();
    EXPECT_EQ(media::download(request_for(server.url("/e.mp3"), "schon da.mp3")), media::Outcome::converted);
    EXPECT_EQ(server.requests().size(), 1u);
    expect_duration(existing, sources().seconds);
    EXPECT_EQ(entries(), std::set<std::string>{"schon da.mp3"});
}

TEST_F(MediaDownloader, RejectsWhatItCannotDoBeforeFetching) {
    LoopbackServer server([](const std::string& raw) { return range_reply(raw, sources().mp3(), "audio/mpeg"); });
    struct Case {
        std::string what;
        std::function<void(media::Request&)> change;
        std::string text;
    };
    const Case cases[] = {
        {"file address", [&](media::Request& r) { r.url = "file://" + sources().mp3_path().string(); }, "http"},
        {"ftp address", [](media::Request& r) { r.url = "ftp://127.0.0.1/e.mp3"; }, "http"},
        {"format", [](media::Request& r) { r.format = "wav"; }, "wav"},
        {"bitrate", [](media::Request& r) { r.bitrate_kbps = "128; rm"; }, "Bitrate"},
        {"missing ffmpeg", [&](media::Request& r) { r.ffmpeg = dir / "no-ffmpeg-here"; }, "ffmpeg"},
        {"no ffmpeg resolved at start", [](media::Request& r) { r.ffmpeg.clear(); }, "FFmpeg ist nicht eingerichtet"},
        // A bare name would be looked up in the current folder.
        {"ffmpeg by name only", [](media::Request& r) { r.ffmpeg = "ffmpeg"; }, "ffmpeg wurde nicht gefunden"},
        {"missing folder", [&](media::Request& r) { r.output = dir / "no" / "such" / "e.mp3"; }, ""},
    };
    for (const Case& c : cases) {
        media::Request r = request_for(server.url("/e.mp3"), "e.mp3");
        c.change(r);
        EXPECT_THAT([&] { media::download(r); }, testing::ThrowsMessage<media::Error>(HasSubstr(c.text))) << c.what;
        EXPECT_TRUE(entries().empty()) << c.what;
    }
    EXPECT_EQ(server.connections(), 0u);
}

namespace one_name {

// A job's reports, one line each, from whichever thread made them.
class Sink : public download::JobSink {
public:
    std::vector<std::string> lines;
    void status(const std::string&, std::optional<double>) override {}
    void mark(long row, download::EpisodeState state) override {
        if (state != download::EpisodeState::loading && state != download::EpisodeState::converting)
            lines.push_back(std::to_string(row) + " " + results::mark_text(state));
    }
    void box(const std::string& message, const std::string&, download::BoxIcon) override { lines.push_back(message); }
    void done(std::size_t, const std::string&) override { lines.push_back("done"); }
};

catalogue::Episode news(const std::string& url, double duration) {
    catalogue::Episode e;
    e.title = "Nachrichten";
    e.show = "Stündlich";
    e.publish_date = "2024-05-01";
    e.url = url;
    e.duration = duration;
    return e;
}

namespace full_disk {

// A job's marks and status lines, from whichever thread made them.
class Sink : public download::JobSink {
public:
    std::mutex mutex;
    std::vector<std::string> statuses;
    int finished = 0;
    void status(const std::string& text, std::optional<double>) override {
        std::lock_guard lock(mutex);
        statuses.push_back(text);
    }
    void mark(long, download::EpisodeState state) override {
        std::lock_guard lock(mutex);
        if (state == download::EpisodeState::done) ++finished;
    }
    void box(const std::string&, const std::string&, download::BoxIcon) override {}
    void done(std::size_t, const std::string&) override {}
};

}  // namespace full_disk

// Eight episodes onto a disk with room for a few: a download waits for the
// running conversions while the drive lacks the room they and it will take
// (measured by the record's length, or else by the downloads so far), and
// once a conversion finds the disk full the rest go one at a time. So a job
// with a conversion per core finishes at least as many as one that converts
// each in turn, and the status line says why it slowed down.
TEST_F(MediaDownloader, AJobOntoAFullDiskFinishesAsManyAsOneConversionAtATime) {
    const std::string& mp3 = sources().mp3();  // 8 s at 192 kbit/s
    LoopbackServer server([&](const std::string& raw) {
        return test_support::serve_file(raw, {.bytes = mp3, .etag = "\"s\""});
    });
    const download::Downloader real = [](const media::Request& r, download::Conversions& c, const download::Done& done) {
        media::Request request = r;
        request.ffmpeg = system_ffmpeg();
        download::download(request, c, done);
    };
    const std::string disk_full = "Das Laufwerk ist voll – die übrigen Folgen werden nacheinander umgewandelt";
    for (const double length : {sources().seconds, 0.0}) {
        SCOPED_TRACE(length);
        download::WorkList rows;
        for (int i = 0; i < 8; ++i) {
            catalogue::Episode e;
            e.title = "Folge " + std::to_string(i + 1);
            e.url = server.url("/e" + std::to_string(i) + ".mp3");
            e.duration = length;
            rows.push_back({i, e});
        }
        auto job = [&](unsigned slots, bool* said_full) {
            const test_support::SmallDisk disk("1600k");
            if (!disk.unavailable.empty()) return -1;
            full_disk::Sink sink;
            download::run_job(rows, {text::path_to_utf8(disk.path), "mp3", "192"}, real, sink, slots);
            *said_full = std::find(sink.statuses.begin(), sink.statuses.end(), disk_full) != sink.statuses.end();
            return sink.finished;
        };
        bool said_full = false;
        const int in_turn = job(1, &said_full);
        if (in_turn < 0) GTEST_SKIP() << test_support::SmallDisk("1600k").unavailable;
        ASSERT_GT(in_turn, 0);
        ASSERT_LT(in_turn, 8) << "the disk did not fill";
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            const int side_by_side = job(8, &said_full);
            EXPECT_GE(side_by_side, in_turn);
            EXPECT_TRUE(said_full);
        }
    }
}

}  // namespace one_name

TEST_F(MediaDownloader, TwoEpisodesOfOneNameNeverShareAFileOrAPart) {
    const std::string& short_mp3 = sources().mp3();  // 8 s
    const std::string& long_mp3 = sources().long_mp3();  // 20 s
    LoopbackServer server([&](const std::string& raw) {
        const bool is_long = raw.starts_with("GET /long");
        return test_support::serve_file(raw, {.bytes = is_long ? long_mp3 : short_mp3, .etag = is_long ? "\"l\"" : "\"s\""});
    });
    const std::string a = server.url("/short.mp3"), b = server.url("/long.mp3");
    const download::Downloader real = [](const media::Request& r, download::Conversions& c, const download::Done& done) {
        media::Request request = r;
        request.ffmpeg = system_ffmpeg();
        download::download(request, c, done);
    };
    auto job = [&](const download::WorkList& rows) {
        one_name::Sink sink;
        download::run_job(rows, {dir.string(), "mp3", "128"}, real, sink, 2);
        // Conversions side by side end in any order.
        std::sort(sink.lines.begin(), sink.lines.end());
        return sink.lines;
    };
    const std::string name = "Stündlich - Nachrichten (2024-05-01)";

    // In one job: two files, each with its own audio.
    EXPECT_EQ(job({{0, one_name::news(a, 8)}, {1, one_name::news(b, 20)}}),
              (std::vector<std::string>{"0 ✓ Fertig", "1 ✓ Fertig", "done"}));
    expect_duration(dir / (name + ".mp3"), 8);
    expect_duration(dir / (name + " (2).mp3"), 20);

    // Later jobs tell them by the address in their tags.
    const size_t before = server.requests().size();
    EXPECT_EQ(job({{3, one_name::news(b, 20)}}), (std::vector<std::string>{"3 ✓ Vorhanden", "done"}));
    EXPECT_EQ(server.requests().size(), before);

    // A file saved without the address counts by its length.
    fs::rename(dir / (name + ".mp3"), dir / "aside.mp3");
    fs::rename(dir / (name + " (2).mp3"), dir / "aside (2).mp3");
    make_audio({"-i", (dir / "aside.mp3").string(), "-map_metadata", "-1", "-c", "copy", (dir / (name + ".mp3")).string()});
    EXPECT_EQ(job({{0, one_name::news(a, 8)}}), (std::vector<std::string>{"0 ✓ Vorhanden", "done"}));
    EXPECT_EQ(job({{1, one_name::news(b, 20)}}), (std::vector<std::string>{"1 ✓ Fertig", "done"}));
    expect_duration(dir / (name + " (2).mp3"), 20);
}

TEST_F(MediaDownloader, AKeptPartOfAnotherEpisodeOfTheSameNameStays) {
    const std::string& mp3 = sources().mp3();
    FlakyServer flaky({.bytes = mp3, .etag = "\"v1\""});
    flaky.set_broken(true);
    EXPECT_THROW(media::download(request_for(flaky.server().url("/a.mp3"), "e.mp3")), media::Error);
    const download::PartNames names = download::PartNames::of(dir / "e.mp3", platform::NameCase::exact);
    const std::string kept = read_file(names.part);

    flaky.set_broken(false);
    EXPECT_EQ(media::download(request_for(flaky.server().url("/b.mp3"), "e.mp3")), media::Outcome::converted);
    EXPECT_EQ(read_file(names.part), kept);
    EXPECT_TRUE(fs::exists(dir / "e (2).mp3"));
    EXPECT_FALSE(fs::exists(dir / "e.mp3"));

    // Its own episode goes on with it.
    const size_t before = flaky.server().requests().size();
    EXPECT_EQ(media::download(request_for(flaky.server().url("/a.mp3"), "e.mp3")), media::Outcome::converted);
    EXPECT_EQ(test_support::requested_range_start(flaky.server().requests().at(before)), kept.size());
    EXPECT_EQ(entries(), (std::set<std::string>{"e.mp3", "e (2).mp3"}));
}

TEST_F(MediaDownloader, AJobNeverCleansAwayThePartOfAnEpisodeItIsAboutToRun) {
    const std::string& mp3 = sources().mp3();
    FlakyServer flaky({.bytes = mp3, .etag = "\"v1\""});
    flaky.set_broken(true);
    EXPECT_THROW(media::download(request_for(flaky.server().url("/a.mp3"), "Folge.mp3")), media::Error);
    const download::PartNames names = download::PartNames::of(dir / "Folge.mp3", platform::NameCase::exact);
    const auto kept = fs::file_size(names.part);
    // Untouched for longer than a part is kept, and asked for again now.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 40);
    fs::last_write_time(names.part, old);
    fs::last_write_time(names.info, old);

    flaky.set_broken(false);
    catalogue::Episode e;
    e.title = "Folge";
    e.url = flaky.server().url("/a.mp3");
    one_name::Sink sink;
    const size_t before = flaky.server().requests().size();
    download::run_job({{0, e}}, {dir.string(), "mp3", "128"},
                      [](const media::Request& r, download::Conversions& c, const download::Done& done) {
                          media::Request request = r;
                          request.ffmpeg = system_ffmpeg();
                          download::download(request, c, done);
                      },
                      sink, 1);
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"0 ✓ Fertig", "done"}));
    EXPECT_EQ(test_support::requested_range_start(flaky.server().requests().at(before)), kept);
}

namespace letter_case {

catalogue::Episode episode(const std::string& title, const std::string& url, double duration) {
    catalogue::Episode e;
    e.title = title;
    e.show = "Sendung";
    e.publish_date = "2024-05-01";
    e.url = url;
    e.duration = duration;
    return e;
}

}  // namespace letter_case

// Two titles that differ only in letter case are one file name where the
// folder ignores case (Windows, a USB stick, a network share). The folder
// here heeds case, so the job is told it folds, as the folder would say.
TEST_F(MediaDownloader, TitlesThatDifferOnlyInCaseAreTwoFilesWhereTheFolderFoldsCase) {
    const std::string& short_mp3 = sources().mp3();      // 8 s
    const std::string& long_mp3 = sources().long_mp3();  // 20 s
    LoopbackServer server([&](const std::string& raw) {
        const bool is_long = raw.starts_with("GET /long");
        return test_support::serve_file(raw, {.bytes = is_long ? long_mp3 : short_mp3, .etag = is_long ? "\"l\"" : "\"s\""});
    });
    // "Der TAG" begins once "Der Tag" has ended (its file there, its part
    // gone), or while its conversion runs.
    std::mutex mutex;
    std::condition_variable changed;
    bool first_done = false;
    bool one_after_the_other = false;
    const download::Downloader real = [&](const media::Request& r, download::Conversions& c, const download::Done& done) {
        media::Request request = r;
        request.ffmpeg = system_ffmpeg();
        if (r.url.ends_with("/long.mp3") && one_after_the_other) {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return first_done; }))
                << "waited for the first episode's end";
        }
        download::download(request, c, [&, done](const media::Result& result) {
            done(result);
            std::lock_guard lock(mutex);
            first_done = true;
            changed.notify_all();
        });
    };
    const struct {
        platform::NameCase names;
        bool one_after_the_other;
        const char* second;  // the file of "Der TAG"
    } cases[] = {
        {platform::NameCase::folded, true, "Sendung - Der TAG (2024-05-01) (2).mp3"},
        {platform::NameCase::folded, false, "Sendung - Der TAG (2024-05-01) (2).mp3"},
        // A folder that heeds case keeps both names as they are.
        {platform::NameCase::exact, false, "Sendung - Der TAG (2024-05-01).mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.second) + (c.one_after_the_other ? ", one after the other" : ", side by side"));
        for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
        first_done = false;
        one_after_the_other = c.one_after_the_other;
        one_name::Sink sink;
        download::run_job({{0, letter_case::episode("Der Tag", server.url("/short.mp3"), 8)},
                           {1, letter_case::episode("Der TAG", server.url("/long.mp3"), 20)}},
                          {dir.string(), "mp3", "128"}, real, sink, 2, c.names);
        std::sort(sink.lines.begin(), sink.lines.end());
        EXPECT_EQ(sink.lines, (std::vector<std::string>{"0 ✓ Fertig", "1 ✓ Fertig", "done"}));
        ASSERT_EQ(entries(), (std::set<std::string>{"Sendung - Der Tag (2024-05-01).mp3", c.second}));
        expect_duration(dir / "Sendung - Der Tag (2024-05-01).mp3", 8);
        expect_duration(dir / c.second, 20);
    }
}

// Another window's part of a name in other letter case is that name's part
// where the folder folds case, so what it keeps is never taken for this
// episode's, and this episode goes to the next number.
TEST_F(MediaDownloader, APartOfTheNameInOtherCaseBelongsToItsOwnEpisodeWhereTheFolderFoldsCase) {
    const std::string& mp3 = sources().mp3();
    FlakyServer flaky({.bytes = mp3, .etag = "\"v1\""});
    media::Request tag = request_for(flaky.server().url("/a.mp3"), "Der Tag.mp3");
    tag.name_case = platform::NameCase::folded;
    flaky.set_broken(true);
    EXPECT_THROW(media::download(tag), media::Error);
    const download::PartNames names = download::PartNames::of(tag.output, platform::NameCase::folded);
    EXPECT_EQ(names.stem, download::PartNames::of(dir / "DER TAG.mp3", platform::NameCase::folded).stem);
    const std::string kept = read_file(names.part);
    ASSERT_FALSE(kept.empty());

    flaky.set_broken(false);
    media::Request other = request_for(flaky.server().url("/b.mp3"), "Der TAG.mp3");
    other.name_case = platform::NameCase::folded;
    EXPECT_EQ(media::download(other), media::Outcome::converted);
    EXPECT_TRUE(fs::exists(dir / "Der TAG (2).mp3"));
    EXPECT_FALSE(fs::exists(dir / "Der TAG.mp3"));
    EXPECT_EQ(read_file(names.part), kept);
}

// An earlier version named parts by the name as it is. Where the folder
// folds case, the part kept under that name goes on, and nothing is left.
TEST_F(MediaDownloader, APartKeptUnderTheEarlierNameGoesOnWhereTheFolderFoldsCase) {
    const std::string& mp3 = sources().mp3();
    FlakyServer flaky({.bytes = mp3, .etag = "\"v1\""});
    media::Request r = request_for(flaky.server().url("/a.mp3"), "Der Tag.mp3");
    r.name_case = platform::NameCase::exact;
    const download::PartNames exact = broken_job(flaky, r);
    ASSERT_NE(exact.stem, download::PartNames::of(r.output, platform::NameCase::folded).stem);
    const auto kept = fs::file_size(exact.part);
    ASSERT_GT(kept, 0u);

    flaky.set_broken(false);
    r.name_case = platform::NameCase::folded;
    const size_t before = flaky.server().requests().size();
    EXPECT_EQ(media::download(r), media::Outcome::converted);
    ASSERT_EQ(flaky.server().requests().size(), before + 1);
    EXPECT_EQ(test_support::requested_range_start(flaky.server().requests().at(before)), kept);
    expect_duration(r.output, sources().seconds);
    EXPECT_EQ(entries(), std::set<std::string>{"Der Tag.mp3"});
}

// A file that took the name while the episode was fetched (another window,
// a copy) stays as it is: the episode goes to the next free number. Only an
// empty file, found empty before and still empty, is replaced.
TEST_F(MediaDownloader, AFileThatTookTheNameMeanwhileIsNeverReplaced) {
    const std::string& mp3 = sources().mp3();
    const struct {
        const char* what;
        bool empty_before;
        bool written_meanwhile;
        const char* episode_file;
    } cases[] = {
        {"no file before", false, true, "Folge (2).mp3"},
        {"an empty file before, written meanwhile", true, true, "Folge (2).mp3"},
        {"an empty file before, still empty", true, false, "Folge.mp3"},
    };
    const std::string theirs = "the other window's episode";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
        const fs::path target = dir / "Folge.mp3";
        if (c.empty_before) std::ofstream(target).close();
        std::atomic<bool> written{false};
        // Half the body, then the file appears, then the rest.
        LoopbackServer server([&](const std::string& raw) { return range_reply(raw, mp3, "audio/mpeg"); },
                              {.cut_after = mp3.size() / 2, .resume_when = [&] {
                                   if (c.written_meanwhile && !written.exchange(true)) std::ofstream(target) << theirs;
                                   return true;
                               }});
        EXPECT_EQ(media::download(request_for(server.url("/e.mp3"), "Folge.mp3")), media::Outcome::converted);
        if (c.written_meanwhile) {
            EXPECT_EQ(read_file(target), theirs);
            ASSERT_EQ(entries(), (std::set<std::string>{"Folge.mp3", c.episode_file}));
        } else {
            ASSERT_EQ(entries(), std::set<std::string>{"Folge.mp3"});
        }
        expect_duration(dir / c.episode_file, sources().seconds);
    }
}

}  // namespace
