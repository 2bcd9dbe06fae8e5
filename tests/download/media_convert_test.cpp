// One episode converted by the real ffmpeg: formats, tags, while the bytes arrive, a conversion that
// failed or only lacked its name, and what reaches the disk before the rename.
#include "tests/download/media_fixture.h"

namespace {

using namespace media_test;

TEST_F(MediaDownloader, ConvertsIntoEachFormatWithItsCodecBitrateAndTags) {
    struct Case {
        std::string format;
        std::string kbps;
        std::string codec;
        std::string container;  // format_name, or the MP4 brand
    };
    const Case cases[] = {
        {"mp3", "128", "mp3", "mp3"},
        {"m4a", "160", "aac", "M4A "},
        {"ogg", "96", "vorbis", "ogg"},
        {"mp3", "320", "mp3", "mp3"},
    };
    LoopbackServer server([](const std::string& raw) { return range_reply(raw, sources().mp3(), "audio/mpeg"); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format + " " + c.kbps);
        reports.clear();
        const std::string name = "Rock & Pop - Folge 1 (2024-05-01)." + c.format;
        EXPECT_EQ(media::download(request_for(server.url("/audio/folge1.mp3"), name, c.format, c.kbps)),
                  media::Outcome::converted);
        EXPECT_EQ(entries(), std::set<std::string>{name});

        const fs::path file = dir / name;
        const auto info = probe(file);
        // One audio stream: the cover is gone.
        ASSERT_EQ(info["streams"].size(), 1u);
        EXPECT_EQ(info["streams"][0]["codec_type"], "audio");
        EXPECT_EQ(info["streams"][0]["codec_name"], c.codec);
        const auto tags = tags_of(info);
        if (c.format == "m4a") {
            EXPECT_EQ(info["format"]["tags"]["major_brand"], c.container);
            // faststart: the index before the audio data.
            const std::string bytes = read_file(file);
            EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
        } else {
            EXPECT_EQ(info["format"]["format_name"], c.container);
        }
        const double wanted = std::stod(c.kbps) * 1000;
        EXPECT_NEAR(number(info["format"]["bit_rate"]), wanted, wanted * 0.1);
        if (info["streams"][0].contains("bit_rate")) {
            EXPECT_NEAR(number(info["streams"][0]["bit_rate"]), wanted, wanted * 0.1);
        }
        EXPECT_NEAR(number(info["format"]["duration"]), sources().seconds, 0.2);
        EXPECT_EQ(tags.at("title"), "Folge 1: Grüße & „Zitate“");
        EXPECT_EQ(tags.at("album"), "Rock & Pop");
        EXPECT_EQ(tags.at("artist"), "WDR 2");
        EXPECT_EQ(tags.at("date"), "2024-05-01");

        // Downloading reports up to the whole length, then finished exactly once, last.
        const std::uint64_t size = sources().mp3().size();
        ASSERT_GE(reports.size(), 2u);
        EXPECT_EQ(reports.back().stage, media::Stage::finished);
        EXPECT_EQ(reports.back().bytes, size);
        std::uint64_t last = 0;
        for (size_t i = 0; i + 1 < reports.size(); ++i) {
            ASSERT_EQ(reports[i].stage, media::Stage::downloading);
            EXPECT_EQ(reports[i].total, std::optional<std::uint64_t>(size));
            EXPECT_GE(reports[i].bytes, last);
            last = reports[i].bytes;
            EXPECT_GE(reports[i].bytes_per_second, 0.0);
            // The status line's texts for it.
            const download::ProgressTexts texts = download::progress_texts(reports[i]);
            EXPECT_TRUE(std::regex_match(texts.percent, std::regex(R"(\s*\d{1,3}\.\d%)"))) << texts.percent;
            EXPECT_TRUE(std::regex_match(texts.speed, std::regex(R"(\d+\.\d\d(B|KiB|MiB|GiB)/s)"))) << texts.speed;
            EXPECT_TRUE(std::regex_match(texts.eta, std::regex(R"(\d\d:\d\d|\d+:\d\d:\d\d)"))) << texts.eta;
        }
        EXPECT_EQ(last, size);
        fs::remove(file);
    }
    for (const auto& raw : server.requests()) EXPECT_THAT(raw, testing::Not(HasSubstr("Range:")));
}

// Bytes read so far by a child of this process that reads its input from a
// pipe (ffmpeg fed while the transfer goes on), or 0.
std::uint64_t bytes_read_by_piped_child() {
    std::uint64_t most = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(e.path() / "stat");
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream fields(stat.substr(paren + 2));
        char state;
        long ppid = 0;
        fields >> state >> ppid;
        if (ppid != ::getpid()) continue;
        std::string cmdline = read_file(e.path() / "cmdline");
        if (cmdline.find(std::string("pipe:0\0", 7)) == std::string::npos) continue;
        const std::string io = read_file(e.path() / "io");
        const size_t at = io.find("rchar: ");
        if (at != std::string::npos) most = std::max<std::uint64_t>(most, std::stoull(io.substr(at + 7)));
    }
    return most;
}

TEST_F(MediaDownloader, ConvertsWhileTheBytesArriveAndReportsAFewTimesASecond) {
    // 20 s of audio at 96 KB/s: about five seconds of transfer.
    const std::string& source = sources().long_mp3();
    LoopbackServer server([&](const std::string& raw) { return range_reply(raw, source, "audio/mpeg"); },
                          {.bytes_per_second = 96 * 1024});
    media::Request r = request_for(server.url("/long.mp3"), "long.ogg", "ogg", "128");
    // While the transfer goes on, an ffmpeg child already reads it through a
    // pipe. (How far it got depends on the machine's load; the benchmark
    // measures the gain.)
    std::uint64_t read_at_quarter = 0;
    r.progress = [&](const media::Progress& p) {
        reports.push_back(p);
        if (p.stage != media::Stage::downloading || !p.total) return;
        if (p.bytes * 4 >= *p.total && read_at_quarter == 0) read_at_quarter = bytes_read_by_piped_child();
    };
    const auto start = std::chrono::steady_clock::now();
    media::download(r);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(read_at_quarter, 0u) << "no ffmpeg fed through a pipe during the transfer";
    expect_duration(dir / "long.ogg", 20);
    EXPECT_EQ(entries(), std::set<std::string>{"long.ogg"});
    // Throttled to a few per second, however many pieces arrive.
    EXPECT_LE(reports.size(), static_cast<size_t>(elapsed * 4) + 3);
    EXPECT_GE(reports.size(), 5u);
}

TEST_F(MediaDownloader, AnMp4WithItsIndexAtTheEndIsConvertedFromTheWholeFile) {
    const std::string& m4a = sources().m4a();
    ASSERT_GT(m4a.find("moov"), m4a.find("mdat"));
    LoopbackServer server([&](const std::string& raw) { return range_reply(raw, m4a, "audio/mp4"); });
    for (const std::string format : {"mp3", "m4a"}) {
        media::download(request_for(server.url("/e.m4a"), "episode." + format, format));
        expect_duration(dir / ("episode." + format), sources().seconds);
    }
}

TEST_F(MediaDownloader, FfmpegsErrorLineIsTheFailureText) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "Dies ist keine Audiodatei, nur Text.\n";
    // Also one that starts like an mp3 (an ID3 header) and is not one.
    const std::string fake_mp3 = std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10) + text;
    for (const std::string& body : {text, fake_mp3}) {
        LoopbackServer server(http_reply(200, "OK", body, "audio/mpeg"));
        reports.clear();
        try {
            media::download(request_for(server.url("/e.mp3"), "e.mp3"));
            ADD_FAILURE() << "no failure";
        } catch (const media::Error& e) {
            EXPECT_THAT(e.what(), testing::StartsWith("ffmpeg: "));
            EXPECT_THAT(e.what(), HasSubstr("Invalid data found when processing input"));
            EXPECT_THAT(e.what(), testing::Not(HasSubstr("\n")));
        }
        EXPECT_TRUE(entries().empty());
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().stage, media::Stage::finished);
    }
}

TEST_F(MediaDownloader, NamesAndTagsAreTakenLiterally) {
    LoopbackServer server([](const std::string& raw) { return range_reply(raw, sources().mp3(), "audio/mpeg"); });
    const std::string names[] = {
        "-a & b; c | 'd' \"e\" 100% $(id) `id` *.mp3",
        "-y.mp3",
        "pipe:0.mp3",
        "%d %s %n file: http: ~ ..mp3",
    };
    for (const std::string& name : names) {
        media::Request r = request_for(server.url("/e.mp3"), name);
        r.tags = {"-metadata title=x", "a=b=c", "$(id) ; |", "2024-05-01"};
        EXPECT_EQ(media::download(r), media::Outcome::converted) << name;
        EXPECT_EQ(entries(), std::set<std::string>{name});
        const auto tags = tags_of(probe(dir / name));
        EXPECT_EQ(tags.at("title"), "-metadata title=x");
        EXPECT_EQ(tags.at("album"), "a=b=c");
        EXPECT_EQ(tags.at("artist"), "$(id) ; |");
        fs::remove(dir / name);
    }
    EXPECT_FALSE(fs::exists(fs::current_path() / "pipe:0.mp3"));
}

TEST_F(MediaDownloader, EmptyTagsAreLeftOut) {
    LoopbackServer server([](const std::string& raw) { return range_reply(raw, sources().mp3(), "audio/mpeg"); });
    media::Request r = request_for(server.url("/e.mp3"), "e.mp3");
    r.tags = {"Nur ein Titel", "", "", ""};
    media::download(r);
    const auto tags = tags_of(probe(dir / "e.mp3"));
    EXPECT_EQ(tags.at("title"), "Nur ein Titel");
    EXPECT_EQ(tags.count("album"), 0u);
    EXPECT_EQ(tags.count("artist"), 0u);
}

// An ffmpeg that runs the real one with one argument changed, as a
// differently built or broken installation would fail.
fs::path ffmpeg_changing(const fs::path& folder, const std::string& from, const std::string& to) {
    const fs::path script = folder / ("ffmpeg-" + std::to_string(std::hash<std::string>()(from + to)));
    std::ofstream(script) << "#!/bin/bash\nargs=(\"$@\")\nfor i in \"${!args[@]}\"; do\n"
                          << "  [[ ${args[$i]} == " << from << " ]] && args[$i]=" << to << "\ndone\n"
                          << "exec " << system_ffmpeg().string() << " \"${args[@]}\"\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

TEST_F(MediaDownloader, ACompleteDownloadIsNotFetchedAgainWhenItsConversionFailed) {
    test_support::TempDir programs;
    const std::string& mp3 = sources().mp3();
    std::string text;
    for (int i = 0; i < 200; ++i) text += "Dies ist keine Audiodatei, nur Text.\n";
    const std::string complete = "Die Folge ist vollständig geladen; der nächste Download wandelt sie um, ohne sie noch einmal zu laden.";
    // What the same ffmpeg fails at again is promised for another format only.
    const std::string repeats = "Die Folge ist vollständig geladen und bleibt erhalten; in einem anderen Format oder "
                                "mit einer anderen Bitrate kann der nächste Download sie umwandeln, ohne sie noch "
                                "einmal zu laden.";
    const struct {
        const char* what;
        std::string body;
        fs::path ffmpeg;
        std::string text;  // of the first job's failure
        bool kept;
    } cases[] = {
        {"an encoder is missing", mp3, ffmpeg_changing(programs.path, "libmp3lame", "libfehlt"),
         "ffmpeg: Diesem FFmpeg fehlt der Encoder für das gewählte Format (Unknown encoder 'libfehlt'). " + repeats,
         true},
        {"the output cannot be written", mp3, ffmpeg_changing(programs.path, "file:*.out", "file:/nicht/da/x.mp3"),
         "ffmpeg: file:/nicht/da/x.mp3: No such file or directory. " + complete, true},
        // The same bytes would fail for ever: they go, and the next job fetches them again.
        {"the input cannot be read", text, system_ffmpeg(),
         "ffmpeg: Die geladene Datei ist keine lesbare Audiodatei (file:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackServer server(http_reply(200, "OK", c.body, "audio/mpeg"));
        media::Request r = request_for(server.url("/e.mp3"), "e.mp3");
        r.ffmpeg = c.ffmpeg;
        EXPECT_THAT([&] { media::download(r); }, testing::ThrowsMessage<media::Error>(testing::StartsWith(c.text)));
        EXPECT_EQ(entries().size(), c.kept ? 2u : 0u);  // the part and its record
        if (!c.kept) continue;

        reports.clear();
        EXPECT_EQ(media::download(request_for(server.url("/e.mp3"), "e.mp3")), media::Outcome::converted);
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
        expect_duration(dir / "e.mp3", sources().seconds);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().stage, media::Stage::finished);
        fs::remove(dir / "e.mp3");
    }
}

TEST_F(MediaDownloader, AConvertedFileWhoseNameWasRefusedOnlyGetsItsName) {
    test_support::TempDir programs;
    LoopbackServer server([](const std::string& raw) { return range_reply(raw, sources().mp3(), "audio/mpeg"); });
    media::Request r = request_for(server.url("/e.mp3"), "e.mp3");
    // Something takes the final name while ffmpeg works, as a scanner holds a file.
    r.progress = [&](const media::Progress& p) {
        if (p.stage == media::Stage::finished) fs::create_directories(dir / "e.mp3" / "im Weg");
    };
    EXPECT_THAT([&] { media::download(r); },
                testing::ThrowsMessage<media::Error>(testing::AllOf(
                    testing::StartsWith("Kann „" + (dir / "e.mp3").string() + "“ nicht anlegen: "),
                    testing::EndsWith(". Die umgewandelte Datei liegt bereit; der nächste Download gibt ihr nur noch ihren Namen."))));
    EXPECT_EQ(entries().size(), 4u);  // the part, its record, the converted file and what was in the way
    fs::remove_all(dir / "e.mp3");

    // Neither fetched nor converted again: an ffmpeg that fails is not even started.
    const fs::path failing = programs.path / "ffmpeg";
    std::ofstream(failing) << "#!/bin/sh\nexit 1\n";
    fs::permissions(failing, fs::perms::owner_all);
    media::Request again = request_for(server.url("/e.mp3"), "e.mp3");
    again.ffmpeg = failing;
    EXPECT_EQ(media::download(again), media::Outcome::converted);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
    expect_duration(dir / "e.mp3", sources().seconds);
}

TEST_F(MediaDownloader, AFinishedConversionOfOtherTagsIsMadeAgain) {
    LoopbackServer server([](const std::string& raw) { return range_reply(raw, sources().mp3(), "audio/mpeg"); });
    media::Request r = request_for(server.url("/e.mp3"), "e.mp3");
    r.progress = [&](const media::Progress& p) {
        if (p.stage == media::Stage::finished) fs::create_directories(dir / "e.mp3" / "im Weg");
    };
    EXPECT_THROW(media::download(r), media::Error);
    fs::remove_all(dir / "e.mp3");
    media::Request other = request_for(server.url("/e.mp3"), "e.mp3", "mp3", "192");
    other.tags.title = "Neuer Titel";
    EXPECT_EQ(media::download(other), media::Outcome::converted);
    EXPECT_EQ(server.requests().size(), 1u);
    const auto info = probe(dir / "e.mp3");
    EXPECT_EQ(tags_of(info).at("title"), "Neuer Titel");
    EXPECT_NEAR(number(info["format"]["bit_rate"]), 192000, 192000 * 0.1);
    EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
}

TEST_F(MediaDownloader, TheConvertedFileIsOnTheDiskBeforeItGetsItsName) {
    LoopbackServer server([](const std::string& raw) { return range_reply(raw, sources().mp3(), "audio/mpeg"); });
    {
        std::lock_guard lock(synced_mutex);
        synced.clear();
    }
    EXPECT_EQ(media::download(request_for(server.url("/e.mp3"), "e.mp3")), media::Outcome::converted);
    struct stat final_file {};
    ASSERT_EQ(::stat((dir / "e.mp3").c_str(), &final_file), 0);
    std::lock_guard lock(synced_mutex);
    // The last flush of that inode: an earlier file (a record's temporary) may have had its number.
    const auto it = std::find_if(synced.rbegin(), synced.rend(), [&](const Synced& s) { return s.inode == final_file.st_ino; });
    ASSERT_NE(it, synced.rend()) << "the converted file was never flushed";
    // Flushed whole, while it still had its temporary name.
    EXPECT_EQ(it->size, final_file.st_size);
    EXPECT_THAT(it->name, testing::StartsWith(".sendefang-"));
    EXPECT_THAT(it->name, testing::EndsWith(".out"));
}

TEST_F(MediaDownloader, AFormatChosenAnewConvertsTheCompletePartWithoutARequest) {
    test_support::TempDir programs;
    LoopbackServer server(http_reply(200, "OK", sources().mp3(), "audio/mpeg"));
    media::Request first = request_for(server.url("/e.mp3"), "e.mp3");
    first.ffmpeg = ffmpeg_changing(programs.path, "libmp3lame", "libfehlt");
    EXPECT_THROW(media::download(first), media::Error);
    ASSERT_EQ(entries().size(), 2u);

    EXPECT_EQ(media::download(request_for(server.url("/e.mp3"), "e.m4a", "m4a")), media::Outcome::converted);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(entries(), std::set<std::string>{"e.m4a"});
    expect_duration(dir / "e.m4a", sources().seconds);
}

// Waits (at most 30 s) until `ready` holds; false when it never did.
bool wait_until(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// The complete part is on the disk, and its record says so, as soon as the
// download is complete, not once ffmpeg ends: a power cut while ffmpeg still
// works costs no second download.
TEST_F(MediaDownloader, TheCompletePartIsRecordedWhileFfmpegStillRuns) {
    test_support::TempDir programs;
    const fs::path started = programs.path / "started", read_all = programs.path / "read-all",
                   release = programs.path / "release";
    // Reads the stream to its end, says so, then waits to be let go (at most 30 s).
    const fs::path stand_in = programs.path / "ffmpeg";
    std::ofstream(stand_in) << "#!/bin/bash\ntouch '" << started.string() << "'\n"
                            << "cat > /dev/null\ntouch '" << read_all.string() << "'\n"
                            << "for i in $(seq 600); do [ -e '" << release.string() << "' ] && break; sleep 0.05; done\n"
                            << "out=\"${@: -1}\"\nprintf umgewandelt > \"${out#file:}\"\n";
    fs::permissions(stand_in, fs::perms::owner_all);
    const std::string& mp3 = sources().mp3();
    // The rest of the body waits (at most 30 s) until the stand-in reads the stream.
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    LoopbackServer server([&](const std::string& raw) { return range_reply(raw, mp3, "audio/mpeg"); },
                          {.cut_after = 10000, .resume_when = [&] {
                               return fs::exists(started) || std::chrono::steady_clock::now() > deadline;
                           }});
    media::Request r = request_for(server.url("/e.mp3"), "e.mp3");
    r.ffmpeg = stand_in;
    std::optional<media::Outcome> outcome;
    std::thread job([&] { outcome = media::download(r); });
    const bool fed = wait_until([&] { return fs::exists(read_all); });
    const std::optional<download::PartInfo> record = download::PartInfo::load(download::PartNames::of(r.output, platform::NameCase::exact).info);
    std::ofstream(release) << "los";
    job.join();
    ASSERT_TRUE(fed) << "the stand-in never read the whole stream";
    ASSERT_TRUE(record);
    EXPECT_EQ(record->length, mp3.size());
    EXPECT_EQ(record->flushed, std::optional<std::uint64_t>(mp3.size()));
    EXPECT_EQ(outcome, media::Outcome::converted);
}

}  // namespace
