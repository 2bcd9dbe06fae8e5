// The download job's loop and texts, with a recording sink and a scripted downloader.
#include "download/job.h"

#include "config/paths.h"
#include "download/conversions.h"
#include "download/file_names.h"
#include "results/pages.h"
#include "text/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using catalogue::Episode;
using download::Progress;
using download::Request;
using download::Stage;

// Runs the download job against two fakes: a sink that turns its calls into lines of text, and a
// downloader that replays a script chosen by address. Status, mark, box and done land in one list,
// so comparing that list checks the order of calls across kinds as well as their content. The
// tests of texts, gauge, folders and conversion slots call those functions directly, mostly over
// tables of cases.
class RecordingSink : public download::JobSink {
public:
    std::vector<std::string> events;

    void status(const std::string& text, std::optional<double> gauge) override {
        // The cast drops the fraction, and a call without a gauge value is written as "-", which
        // keeps "no gauge given" apart from a gauge of 0.
        events.push_back("status " + text + " | " + (gauge ? std::to_string(static_cast<int>(*gauge)) : "-"));
    }
    void mark(long row, download::EpisodeState state) override {
        events.push_back("mark " + std::to_string(row) + " " + results::mark_text(state));
    }
    void box(const std::string& message, const std::string& caption, download::BoxIcon icon) override {
        // Indexed by the enum's value, so the order here has to match BoxIcon, counted from 0.
        const char* names[] = {"information", "warning", "error"};
        events.push_back("box " + caption + " (" + names[static_cast<int>(icon)] + ") " + message);
    }
    void done(std::size_t total, const std::string& folder) override {
        events.push_back("done " + std::to_string(total) + " " + folder);
    }
};

// What the downloader does for one address.
struct Script {
    std::vector<Progress> reports{};
    // Left empty, nothing is thrown and the outcome is returned.
    std::string error{};     // throws download::Error with this text
    bool odd_throw = false;  // throws something that is no std::exception
    download::Outcome outcome = download::Outcome::converted;
};

// Notes the request first, so a download that fails still counts as requested. It then replays the
// reports in order and ends with a throw or the outcome.
struct ScriptedDownloader {
    std::map<std::string, Script> scripts;
    std::vector<Request> requests;

    download::Outcome operator()(const Request& r) {
        requests.push_back(r);
        // at() throws for an address without a script; operator[] would insert an empty script,
        // which passes as a converted download.
        const Script& s = scripts.at(r.url);
        for (const Progress& p : s.reports)
            if (r.progress) r.progress(p);
        // Checked before the text, so odd_throw wins when a script sets both.
        if (s.odd_throw) throw 42;
        if (!s.error.empty()) throw download::Error(s.error);
        return s.outcome;
    }
};

// Only title and address vary. The fixed show and date give each row the name "Sendung - <title>
// (2026-01-02)", which the expected texts and file names build on.
Episode record(const std::string& title, const std::string& url) {
    Episode e;
    e.title = title;
    e.show = "Sendung";
    e.station = "Sender";
    e.publish_date = "2026-01-02";
    e.url = url;
    return e;
}

// Adapts a plain function that returns its outcome to the Downloader type, which is also handed
// the conversions and a done callback. The lambda refers to d, so d must outlive the job, and its
// requests can be read afterwards.
download::Downloader use(ScriptedDownloader& d) {
    return download::synchronous([&d](const Request& r) { return d(r); });
}

// The row numbers 3, 5 and 7 differ from the positions 1 to 3 on purpose: marks carry the row
// number, status texts the position in the work list.
TEST(DownloadJob, ThreeRowsOneWithoutAddressOneFailing) {
    ScriptedDownloader downloader;
    // 42.3 % of 25 MiB at 1.20 MiB/s, 12 s left; then a stage the job does not know.
    downloader.scripts["https://a/1"] = {.reports = {{Stage::downloading, 11088691, 26214400, 1258291.2},
                                                     {static_cast<Stage>(99), 26214400, 26214400, 0},
                                                     {Stage::finished, 26214400, 26214400, 0}}};
    // A speed of 0 with 95 bytes to go gives no time left, so the expected line has nothing
    // between "ETA " and the sink's separator.
    downloader.scripts["https://a/3"] = {.reports = {{Stage::downloading, 5, 100, 0}},
                                         .error = "HTTP-Fehler 404 (Not Found)"};
    const download::WorkList work = {{3, record("Eins", "https://a/1")},
                                     {5, record("Zwei", "")},
                                     {7, record("Drei", "https://a/3")}};
    RecordingSink sink;
    download::run_job(work, {"/tmp/ziel", "ogg", "160"}, use(downloader), sink);

    // Stage 99 leaves no line: after the 42.3 % report comes the one for the finished stage. The
    // row without an address gets a box but neither a start text nor a mark, yet it still counts
    // in "3/3" and in the final total of 3.
    const std::vector<std::string> expected = {
        "status Starte Download 1/3: Sendung - Eins (2026-01-02) | 0",
        "mark 3 Lädt…",
        "status Download 1/3:  42.3%  1.20MiB/s  ETA 00:12 | 42",
        "status Download 1/3 fertig, konvertiere… | 100",
        "mark 3 Konvertiert…",
        "mark 3 ✓ Fertig",
        "box Fehler (warning) Keine URL für:\nZwei",
        "status Starte Download 3/3: Sendung - Drei (2026-01-02) | 0",
        "mark 7 Lädt…",
        "status Download 3/3:  5.0%  0.00B/s  ETA  | 5",
        "mark 7 ✗ Fehler",
        "box Download-Fehler (error) Fehler bei:\nSendung - Drei (2026-01-02)\n\nHTTP-Fehler 404 (Not Found)",
        "done 3 /tmp/ziel",
    };
    EXPECT_EQ(sink.events, expected);

    ASSERT_EQ(downloader.requests.size(), 2u) << "the row without an address is not fetched";
    const Request& r = downloader.requests[0];
    EXPECT_EQ(r.url, "https://a/1");
    EXPECT_EQ(r.output, std::filesystem::path("/tmp/ziel/Sendung - Eins (2026-01-02).ogg"));
    EXPECT_EQ(r.format, "ogg");
    EXPECT_EQ(r.bitrate_kbps, "160");
    EXPECT_EQ(r.tags.title, "Eins");
    EXPECT_EQ(r.tags.album, "Sendung");
    EXPECT_EQ(r.tags.artist, "Sender");
    EXPECT_EQ(r.tags.date, "2026-01-02");
    EXPECT_TRUE(r.ca_file.empty()) << "the system's trust store";
    EXPECT_TRUE(r.ffmpeg.empty()) << "ffmpeg from PATH";
}

TEST(DownloadJob, OddFailuresAreReportedAndAPresentFileIsMarkedAsPresent) {
    ScriptedDownloader downloader;
    downloader.scripts["https://a/1"] = {.odd_throw = true};
    // These two bytes are not valid UTF-8. The box is expected to show each as the character with
    // the same number, 0xFC as ü and 0xFF as ÿ, so the message stays readable.
    downloader.scripts["https://a/2"] = {.error = "ffmpeg: Ung\xfcltige Daten \xff"};
    downloader.scripts["https://a/3"] = {.outcome = download::Outcome::already_present};
    // The colon and the slash in the second title both become "_", in the status line and the box
    // as well as in the file name.
    const download::WorkList work = {{0, record("Eins", "https://a/1")},
                                     {1, record("Zwei: Teil 1/2", "https://a/2")},
                                     {2, record("Drei", "https://a/3")}};
    RecordingSink sink;
    download::run_job(work, {"rel", "mp3", "192"}, use(downloader), sink);

    // Neither the odd throw nor the failed second row stops the loop. No script here reports the
    // finished stage, so no row gets the "Konvertiert…" mark.
    const std::vector<std::string> expected = {
        "status Starte Download 1/3: Sendung - Eins (2026-01-02) | 0",
        "mark 0 Lädt…",
        "mark 0 ✗ Fehler",
        "box Download-Fehler (error) Fehler bei:\nSendung - Eins (2026-01-02)\n\nUnbekannter Fehler",
        "status Starte Download 2/3: Sendung - Zwei_ Teil 1_2 (2026-01-02) | 0",
        "mark 1 Lädt…",
        "mark 1 ✗ Fehler",
        "box Download-Fehler (error) Fehler bei:\nSendung - Zwei_ Teil 1_2 (2026-01-02)\n\n"
        "ffmpeg: Ung\u00FCltige Daten \u00FF",
        "status Starte Download 3/3: Sendung - Drei (2026-01-02) | 0",
        "mark 2 Lädt…",
        "mark 2 ✓ Vorhanden",
        "done 3 rel",
    };
    EXPECT_EQ(sink.events, expected);
    ASSERT_EQ(downloader.requests.size(), 3u);
    EXPECT_EQ(downloader.requests[1].output, std::filesystem::path("rel/Sendung - Zwei_ Teil 1_2 (2026-01-02).mp3"))
        << "a relative folder stays relative";
}

// done is the only call, with a total of 0, so whoever waits for the end is told even when there
// was nothing to do.
TEST(DownloadJob, EmptyWorkListStillEnds) {
    ScriptedDownloader downloader;
    RecordingSink sink;
    download::run_job({}, {"/x", "mp3", "192"}, use(downloader), sink);
    EXPECT_EQ(sink.events, std::vector<std::string>{"done 0 /x"});
}

TEST(DownloadJob, LongNamesAreCutOnTheStatusLineAndInTheFileSystemOnly) {
    ScriptedDownloader downloader;
    // An empty script: no reports, no throw, outcome converted.
    downloader.scripts["https://a/1"] = {};
    std::string title;
    for (int i = 0; i < 150; ++i) title += "ü";  // 300 bytes
    RecordingSink sink;
    download::run_job({{0, record(title, "https://a/1")}}, {"/x", "m4a", "96"}, use(downloader), sink);

    // The status line keeps 55 characters, not bytes: the 10 of "Sendung - " and 45 of the title,
    // which take 100 bytes in UTF-8.
    std::string first55 = "Sendung - ";
    for (int i = 0; i < 45; ++i) first55 += "ü";
    ASSERT_FALSE(sink.events.empty());
    EXPECT_EQ(sink.events[0], "status Starte Download 1/1: " + first55 + " | 0");
    ASSERT_EQ(downloader.requests.size(), 1u);
    const std::string file = text::path_to_utf8(downloader.requests[0].output.filename());
    const std::string whole = "Sendung - " + title + " (2026-01-02).m4a";  // 177 UTF-16 units, 327 bytes
    if (download::WINDOWS_FILE_NAMES) {
        EXPECT_EQ(file, whole) << "fits in 255 UTF-16 units";
    } else {
        EXPECT_LE(file.size(), 255u);
        EXPECT_LT(file.size(), whole.size());
        // The cut comes out of the title. Date and extension survive whole, and the "ü" before
        // them shows that no two-byte character was split.
        EXPECT_TRUE(file.ends_with("ü (2026-01-02).m4a")) << file;
    }
}

TEST(DownloadJob, StatusTexts) {
    EXPECT_EQ(download::start_text(0, 1, "kurz"), "Starte Download 1/1: kurz");
    const std::string exactly55(55, 'x');
    // The index counts from 0 and is shown from 1, so 9 appears as 10. Of 57 characters the last
    // two go, while exactly 55 stay untouched.
    EXPECT_EQ(download::start_text(9, 12, exactly55 + "yz"), "Starte Download 10/12: " + exactly55);
    // A cut never splits a character, even a four-byte one.
    std::string emoji;
    for (int i = 0; i < 60; ++i) emoji += "😀";
    // 55 characters of four bytes each, so the cut falls at byte 220.
    EXPECT_EQ(download::start_text(0, 1, emoji), "Starte Download 1/1: " + emoji.substr(0, 55 * 4));

    // The percentage is trimmed at both ends, the no-break space included, while its inner space
    // stays. Two spaces then go before each part.
    EXPECT_EQ(download::progress_text(1, 4, {"\u00a0 99.9 % ", "3.1MiB/s", "00:01"}),
              "Download 2/4:  99.9 %  3.1MiB/s  ETA 00:01");
    // Three empty parts leave just their separators: two spaces each, six in all before "ETA".
    EXPECT_EQ(download::progress_text(0, 1, {"", "", ""}), "Download 1/1:      ETA ");
    EXPECT_EQ(download::finished_text(2, 3), "Download 3/3 fertig, konvertiere…");
}

TEST(DownloadJob, WaitingTextsSayWhyAndHowLong) {
    using std::chrono::milliseconds;
    using download::Reach;
    // The seconds are rounded up: 1500 ms reads 2 s, and 1 ms reads 1 s rather than 0 s. Status 0
    // means there was no HTTP answer, and then reach picks the wording. 429 has a text of its own;
    // 408 and 503 share one.
    const struct {
        long status;
        milliseconds left;
        const char* text;
        Reach reach = Reach::broke_off;
    } cases[] = {
        {0, milliseconds(8000), "Download 2/4: Verbindung unterbrochen – neuer Versuch in 8 s"},
        {503, milliseconds(120000), "Download 2/4: Server überlastet oder gestört (HTTP 503) – neuer Versuch in 120 s"},
        {429, milliseconds(1500), "Download 2/4: Server meldet zu viele Anfragen (HTTP 429) – neuer Versuch in 2 s"},
        {408, milliseconds(1), "Download 2/4: Server überlastet oder gestört (HTTP 408) – neuer Versuch in 1 s"},
        // Where nothing could be asked, the line says who could not be reached.
        {0, milliseconds(2000), "Download 2/4: Server nicht erreichbar – neuer Versuch in 2 s", Reach::server_unreachable},
        {0, milliseconds(4000), "Download 2/4: Proxy nicht erreichbar – neuer Versuch in 4 s", Reach::proxy_unreachable},
    };
    for (const auto& c : cases) {
        Progress p{Stage::waiting, 500, 1000, 0};
        p.retry_in = c.left;
        p.http_status = c.status;
        p.reach = c.reach;
        EXPECT_EQ(download::waiting_text(1, 4, p), c.text);
    }

    // The job puts it on the status line and leaves the gauge where it was.
    Progress wait{Stage::waiting, 500, 1000, 0};
    wait.retry_in = milliseconds(4000);
    ScriptedDownloader d;
    d.scripts["u"] = {{wait}};
    RecordingSink sink;
    download::run_job({{0, record("Eins", "u")}}, {"/ziel", "mp3", "128"}, use(d), sink);
    // Events 0 and 1 are the start text and the "Lädt…" mark. The "-" shows that the job passed no
    // gauge value at all, rather than the 50 % that the numbers would give.
    EXPECT_EQ(sink.events.at(2), "status Download 1/1: Verbindung unterbrochen – neuer Versuch in 4 s | -");
}

TEST(DownloadJob, ProgressTextsFromTheNumbers) {
    constexpr std::uint64_t MiB = 1 << 20;
    // Without a total, or with a total of 0, percentage and time left stay empty. The time also
    // stays empty at speed 0, unless everything has arrived, which gives 00:00. It is rounded and
    // capped: 119 bytes at 2 B/s are 59.5 s, shown as 01:00; 7322 s are 2:02:02; 2^40 s stop at
    // 99:59:59.
    const struct {
        const char* what;
        download::Progress progress;
        // The percentage is padded on the left to six characters here; progress_text trims that
        // padding again.
        download::ProgressTexts texts;
    } cases[] = {
        {"nothing known yet", {Stage::downloading, 0, std::nullopt, 0}, {"", "0.00B/s", ""}},
        {"no total, a speed", {Stage::downloading, 5000, std::nullopt, 2048}, {"", "2.00KiB/s", ""}},
        {"a total of 0", {Stage::downloading, 0, 0, 100}, {"", "100.00B/s", ""}},
        {"a total, no speed", {Stage::downloading, 423, 1000, 0}, {" 42.3%", "0.00B/s", ""}},
        {"all there", {Stage::downloading, 1000, 1000, 0}, {"100.0%", "0.00B/s", "00:00"}},
        {"more than announced", {Stage::downloading, 1200, 1000, 10}, {"100.0%", "10.00B/s", "00:00"}},
        {"12 s left", {Stage::downloading, 11088691, 25 * MiB, 1.2 * MiB}, {" 42.3%", "1.20MiB/s", "00:12"}},
        {"rounded to the second", {Stage::downloading, 0, 119, 2}, {"  0.0%", "2.00B/s", "01:00"}},
        {"below one KiB/s", {Stage::downloading, 1, 10, 1023}, {" 10.0%", "1023.00B/s", "00:00"}},
        {"hours", {Stage::downloading, 0, 7322, 1}, {"  0.0%", "1.00B/s", "2:02:02"}},
        {"at most 99 hours", {Stage::downloading, 0, 1ull << 40, 1}, {"  0.0%", "1.00B/s", "99:59:59"}},
        {"GiB/s is the largest unit", {Stage::downloading, 0, 1, 3072.0 * 1024 * MiB},
         {"  0.0%", "3072.00GiB/s", "00:00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const download::ProgressTexts texts = download::progress_texts(c.progress);
        EXPECT_EQ(texts.percent, c.texts.percent);
        EXPECT_EQ(texts.speed, c.texts.speed);
        EXPECT_EQ(texts.eta, c.texts.eta);
    }
    // The status line and its gauge as the job makes them.
    const Progress at_42{Stage::downloading, 11088691, 25 * MiB, 1.2 * MiB};
    EXPECT_EQ(download::progress_text(0, 3, download::progress_texts(at_42)), "Download 1/3:  42.3%  1.20MiB/s  ETA 00:12");
    // The gauge takes the whole number, 42, not the 42.3 of the text.
    EXPECT_EQ(download::progress_gauge(at_42), 42.0);
}

// While no byte comes, the line says for how long, in whole seconds, and
// neither the last speed nor a time left that it would promise.
TEST(DownloadJob, AQuietTransferSaysHowLongNothingCame) {
    using std::chrono::milliseconds;
    // Silence is rounded down, unlike the wait before a new attempt: 12400 ms reads 12 s. Even 300
    // ms switches to this wording, so it is a set value that counts, not its length. Seconds are
    // not turned into minutes: 61 s stays 61 s.
    const struct {
        std::optional<std::uint64_t> total;
        milliseconds quiet;
        const char* text;
    } cases[] = {
        {1000, milliseconds(12400), "Download 2/5:  48.3%  keine Daten seit 12 s"},
        {1000, milliseconds(5000), "Download 2/5:  48.3%  keine Daten seit 5 s"},
        {1000, milliseconds(300), "Download 2/5:  48.3%  keine Daten seit 0 s"},
        {std::nullopt, milliseconds(61000), "Download 2/5:  keine Daten seit 61 s"},
    };
    for (const auto& c : cases) {
        // 483 of 1000 bytes give the 48.3 %. The speed is set although it must not show, so the
        // checks below prove that it is dropped.
        Progress p{Stage::downloading, 483, c.total, 6.3e6};
        p.quiet = c.quiet;
        const download::ProgressTexts texts = download::progress_texts(p);
        EXPECT_EQ(download::progress_text(1, 5, texts), c.text);
        EXPECT_EQ(texts.speed, "");
        EXPECT_EQ(texts.eta, "");
    }
    // The job puts it on the status line; the gauge stays at the share that came.
    Progress quiet{Stage::downloading, 483, 1000, 6.3e6};
    quiet.quiet = milliseconds(7000);
    ScriptedDownloader d;
    d.scripts["u"] = {{quiet}};
    RecordingSink sink;
    download::run_job({{0, record("Eins", "u")}}, {"/ziel", "mp3", "128"}, use(d), sink);
    EXPECT_EQ(sink.events.at(2), "status Download 1/1:  48.3%  keine Daten seit 7 s | 48");
}

// The gauge comes from the numbers, never from the text: the share that came,
// whole, as the percentage shows it; 0 while no total is known.
TEST(DownloadJob, GaugeFromTheNumbers) {
    // The percentage is rounded to one decimal first and then cut to a whole number: 99.99 becomes
    // 100.0 and gives 100, 99.94 becomes 99.9 and gives 99, and 7.9 gives 7. The last case would
    // overflow 64 bits if the byte count were multiplied by 100 before dividing.
    const struct {
        std::uint64_t bytes;
        std::optional<std::uint64_t> total;
        double gauge;
    } cases[] = {
        {423, 1000, 42},         {79, 1000, 7},   {0, 1000, 0},     {1000, 1000, 100},
        {1200, 1000, 100},       // more than announced
        {9999, 10000, 100},      // the text says 100.0%
        {9994, 10000, 99},       // the text says  99.9%
        {5000, std::nullopt, 0}, {5000, 0, 0},    {1ull << 62, 1ull << 63, 50},
    };
    for (const auto& c : cases)
        EXPECT_EQ(download::progress_gauge({Stage::downloading, c.bytes, c.total, 0}), c.gauge)
            << c.bytes << " of " << (c.total ? std::to_string(*c.total) : "?");

    // Everywhere on the way, the gauge agrees with the percentage's whole number.
    for (const std::uint64_t total : {7ull, 1000ull, 10007ull}) {
        for (std::uint64_t bytes = 0; bytes <= total; ++bytes) {
            const Progress p{Stage::downloading, bytes, total, 0};
            const std::string shown = download::progress_texts(p).percent;
            // Stays -1 if the text cannot be parsed, a value the gauge does not take, so the
            // comparison fails instead of passing by chance.
            double number = -1;
            // from_chars does not skip leading spaces, so the padding is stepped over here. At the
            // other end it stops by itself at the percent sign.
            const char* begin = shown.data() + shown.find_first_not_of(' ');
            std::from_chars(begin, shown.data() + shown.size(), number);
            ASSERT_EQ(download::progress_gauge(p), std::trunc(number)) << bytes << " of " << total << ": " << shown;
        }
    }
}

TEST(DownloadJob, DateFolderName) {
    EXPECT_EQ(download::date_folder_name({2031, 5, 6}), "2031-05-06");
    EXPECT_EQ(download::date_folder_name({1999, 12, 31}), "1999-12-31");

    // Today, local time: the same as the C library's local time (retried across midnight).
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::time_t now = std::time(nullptr);
        char expected[16];
        std::strftime(expected, sizeof expected, "%Y-%m-%d", std::localtime(&now));
        const std::string got = download::date_folder_name(download::local_today());
        // A mismatch on the first attempt may only mean that midnight fell between the two clock
        // readings, so both are taken again. The second attempt is checked whatever it gives.
        if (got == expected || attempt == 1) {
            EXPECT_EQ(got, expected);
            break;
        }
    }
}

TEST(DownloadJob, FolderErrorReasons) {
    using std::errc;
    // file_exists and not_a_directory share one text, because in both cases a file stands where a
    // folder is needed.
    const struct {
        errc code;
        const char* reason;
    } cases[] = {
        {errc::permission_denied, "Keine Berechtigung."},
        {errc::file_exists, "Eine Datei steht dem Ordner im Weg."},
        {errc::not_a_directory, "Eine Datei steht dem Ordner im Weg."},
        {errc::no_such_file_or_directory, "Das Laufwerk oder ein Teil des Pfades fehlt."},
        {errc::read_only_file_system, "Das Laufwerk ist schreibgeschützt."},
        {errc::no_space_on_device, "Auf dem Laufwerk ist kein Platz mehr."},
        {errc::filename_too_long, "Der Pfad ist zu lang."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(download::folder_error_reason(std::make_error_code(c.code)), c.reason) << c.reason;
    // A code without a text of its own falls back to the system's message. Comparing with
    // message() keeps the test independent of that wording.
    EXPECT_EQ(download::folder_error_reason(std::make_error_code(errc::io_error)),
              std::make_error_code(errc::io_error).message());

}

TEST(DownloadJob, CreateFolder) {
    // The random number keeps runs that share the temporary directory apart.
    const auto dir =
        std::filesystem::temp_directory_path() / ("sendefang-job-" + std::to_string(std::random_device{}()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the checks need it.
    std::ofstream(dir / "datei") << "x";

    // create_folder takes UTF-8 text, not a path. It returns an empty string on success and
    // otherwise the message to show.
    auto create = [](const std::filesystem::path& p) { return download::create_folder(text::path_to_utf8(p)); };
    EXPECT_EQ(create(dir / "neu" / "tief"), "");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "neu" / "tief"));
    EXPECT_EQ(create(dir / "neu"), "") << "an existing folder is fine";
    EXPECT_EQ(download::create_folder(""), "Es ist kein Speicherordner angegeben.");
    EXPECT_EQ(create(dir / "datei"), "Eine Datei steht dem Ordner im Weg.");
    // Here the file blocks the path in the middle, with two missing levels below it; the reason
    // must be the same as when it is the last part.
    EXPECT_EQ(create(dir / "datei" / "unter" / "tiefer"), "Eine Datei steht dem Ordner im Weg.");
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "datei"));
    std::filesystem::remove_all(dir);
}

}  // namespace

// Conversions that run beside the downloads and end in another order than
// they began: each row keeps its own marks, and the end waits for the last.
TEST(DownloadJob, ConversionsEndInAnyOrderAndTheEndWaitsForTheLast) {
    // Guards the three containers below. One condition variable serves waits on different
    // conditions, hence notify_all: notify_one could wake a thread whose condition still does not
    // hold.
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> released;
    std::vector<std::string> started;  // by the downloader, on the job's thread
    std::vector<std::string> ended;    // by the conversions
    const download::Downloader converting = [&](const Request& r, download::Conversions& conversions,
                                                const download::Done& done) {
        if (r.progress) r.progress(Progress{Stage::finished, 100, 100, 0});
        {
            std::lock_guard lock(mutex);
            started.push_back(r.url);
        }
        changed.notify_all();
        // url and done are copied because the task outlives this call and its parameters. The rest
        // is taken by reference and lives until the job has been joined.
        conversions.submit([&, url = r.url, done] {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return released.contains(url); });
            // done runs without the mutex, so the job's own work is not done under the test's
            // lock. The address enters ended only after done has returned, so release() comes back
            // when the result has been handed over.
            lock.unlock();
            if (url != "wirft") done({download::Outcome::converted, {}});
            lock.lock();
            ended.push_back(url);
            changed.notify_all();
            // Thrown after ended was updated, or release("wirft") would wait for ever. The
            // unique_lock gives the mutex back while the exception leaves the task.
            if (url == "wirft") throw std::runtime_error("a conversion that throws ends alone");
        });
    };
    // One conversion ends, the others still run.
    auto release = [&](const std::string& url) {
        std::unique_lock lock(mutex);
        released.insert(url);
        changed.notify_all();
        changed.wait(lock, [&] { return std::find(ended.begin(), ended.end(), url) != ended.end(); });
    };
    RecordingSink sink;
    const download::WorkList work = {{0, record("Eins", "a")}, {1, record("Zwei", "b")},
                                     {2, record("Drei", "wirft")}, {3, record("Vier", "c")}};
    // All four conversions must be able to run together: "c" is submitted last but released first,
    // while the others still block.
    std::thread job([&] { download::run_job(work, {"/tmp/ziel", "mp3", "192"}, converting, sink, 4); });
    {
        // Every download starts although no conversion has ended.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return started.size() == 4; }));
    }
    for (const char* url : {"c", "wirft", "a"}) release(url);
    // That something does not happen cannot be waited for, so a job that ends too early gets 200
    // ms to show its "done".
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(std::none_of(sink.events.begin(), sink.events.end(),
                                 [](const std::string& e) { return e.starts_with("done"); }))
            << "the end came before the last conversion";
    }
    {
        std::lock_guard lock(mutex);
        released.insert("b");
    }
    changed.notify_all();
    job.join();
    std::vector<std::string> marks;
    for (const std::string& e : sink.events)
        if (e.starts_with("mark") || e.starts_with("done")) marks.push_back(e);
    // The first eight marks come in pairs, as each download reports its finished stage before its
    // conversion is submitted. The final marks follow the releases: c is row 3, a row 0, b row 1.
    // Row 2 threw without calling done and gets no final mark, yet the total is still 4.
    EXPECT_EQ(marks, (std::vector<std::string>{
                         "mark 0 Lädt…", "mark 0 Konvertiert…", "mark 1 Lädt…", "mark 1 Konvertiert…",
                         "mark 2 Lädt…", "mark 2 Konvertiert…", "mark 3 Lädt…", "mark 3 Konvertiert…",
                         "mark 3 ✓ Fertig", "mark 0 ✓ Fertig", "mark 1 ✓ Fertig", "done 4 /tmp/ziel"}));
}

TEST(DownloadJob, ConversionsRunUpToTheirSlotsAtOnce) {
    std::mutex mutex;
    int running = 0, most = 0;
    download::Conversions conversions(3);
    // How many of `tasks` ran at once.
    auto most_at_once = [&](int tasks) {
        // No task is running at this point, since the previous round ended with wait().
        most = 0;
        for (int i = 0; i < tasks; ++i) {
            conversions.submit([&] {
                {
                    std::lock_guard lock(mutex);
                    most = std::max(most, ++running);
                }
                // Holds the slot long enough for tasks to overlap; without the pause one could end
                // before the next begins, and the peak would stay below the number of slots.
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                std::lock_guard lock(mutex);
                --running;
            });
        }
        // The tasks refer to local variables and change most, so all must have ended before it is
        // read.
        conversions.wait();
        return most;
    };
    // Exactly 3: a higher peak would mean the limit is ignored, a lower one that slots stay idle.
    EXPECT_EQ(most_at_once(12), 3);
    EXPECT_EQ(running, 0);

    // Once the disk is full: one at a time, from the next task on.
    conversions.one_at_a_time();
    EXPECT_EQ(most_at_once(6), 1);
}
