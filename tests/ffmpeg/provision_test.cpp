// ensure_ffmpeg against a loopback HTTPS server.
#include "ffmpeg/provision.h"

#include "ffmpeg/unpack.h"
#include "helpers.h"
#include "messages/transfer_text.h"
#include "platform/https_client.h"
#include "platform/sha256.h"
#include "platform/subprocess.h"
#include "tests/support/loopback_server.h"
#include "text/path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>

namespace {

using namespace ffmpeg_test;
using test_support::LoopbackServer;
using test_support::TestPki;

// Prints its arguments, so the text run() returns shows both that this very file was started and
// what it was given.
const std::string SCRIPT = "#!/bin/sh\necho \"fetched ffmpeg $*\"\n";

// The calls the dialog must receive, compared as a whole: a missing, extra or reordered call
// fails. The bytes \xC3\xB6 are "ö" in UTF-8; the escape ends there because "t" is no hexadecimal
// digit.
const std::vector<std::string> FULL_RUN = {
    "show FFmpeg einrichten | FFmpeg wird heruntergeladen (nur einmal n\xC3\xB6tig)... | 100",
    "pulse",
    "update 60 Entpacke FFmpeg...",
    "update 90 Konfiguriere Pfad...",
    "update 100 (kept)",
    "destroy",
};
// Up to the download, then the failure.
const std::vector<std::string> FAILED_FETCH = {
    "show FFmpeg einrichten | FFmpeg wird heruntergeladen (nur einmal n\xC3\xB6tig)... | 100",
    "pulse",
    "destroy",
};
// The download is complete and its digest accepted, then unpacking fails; "destroy" still closes
// the dialog.
const std::vector<std::string> FAILED_UNPACK = {
    "show FFmpeg einrichten | FFmpeg wird heruntergeladen (nur einmal n\xC3\xB6tig)... | 100",
    "pulse",
    "update 60 Entpacke FFmpeg...",
    "destroy",
};

// Gives small letters, the spelling the digest tests start from.
std::string sha256_hex(const std::string& data) {
    return platform::to_hex(platform::sha256(data));
}

// Starts the program through the shell and returns what it writes to standard output. The quotes
// keep a path with spaces in one piece.
std::string run(const fs::path& program) {
    const std::string command = "'" + program.string() + "' -version";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "(popen failed)";
    std::string out;
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Each test gets its own folder, settings, dialog and server; the certificates alone are shared by
// the suite. Tests that pass `env` work on a made-up PATH, those that pass a ProcessEnvironment
// change the real one.
class Provision : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. GoogleTest requires it to be static, so the
    // pointer it fills is static too; the suite owns the object and deletes it after the last
    // test.
    static void SetUpTestSuite() { pki_ = new TestPki; }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    TempDir tmp;
    fs::path root = tmp.path;
    ffmpeg::Settings settings;
    FakeEnvironment env;
    RecordingUi ui;
    // Read by the server's handler at each request, so a test may change it after the server has
    // started.
    std::string served;
    std::string reply_override;  // a whole raw reply instead of the archive
    // Declared after `served` and `reply_override`, which its handler reads through `this`.
    // Members are destroyed in reverse order, so the server goes before the texts it serves.
    std::unique_ptr<LoopbackServer> server;
    std::vector<std::chrono::milliseconds> waits;  // between attempts, spent at once

    void SetUp() override {
        // Takes the place of real waiting: the wait is noted and the next attempt follows at once.
        settings.sleep = [this](std::chrono::milliseconds wait) { waits.push_back(wait); };
        settings.ffmpeg_dir = root / "ffmpeg_bin";
        // Lies inside the FFmpeg folder. A test that moves ffmpeg_dir must set the marker again,
        // since this is a finished path and does not follow.
        settings.ready_marker = settings.ffmpeg_dir / ".ffmpeg_ready";
        settings.ca_file = pki_->ca_file();
        // This folder is not created, so the first lookup finds nothing and ensure_ffmpeg has to
        // go further.
        env.path = (root / "nothing-here").string();
        env.current_dir = root;
        server = std::make_unique<LoopbackServer>(
            [this](const std::string&) {
                // A text set here wins over the archive, whatever address is asked for. It is sent
                // as it stands, so it must hold status line and headers.
                if (!reply_override.empty()) return reply_override;
                return test_support::http_reply(200, "OK", served, "application/zip");
            },
            test_support::ServerOptions{.tls = pki_->server()});
        settings.archive_url = server->url("/Kistwerk/FFMPEG.zip");
    }

    // Serves `archive` and expects its digest.
    void serve(std::string archive) {
        // Sets archive and digest together, so they match. A test that wants them to differ sets
        // the two fields itself.
        served = std::move(archive);
        settings.archive_sha256 = sha256_hex(served);
    }

    bool marker() const { return fs::exists(settings.ready_marker); }

    static TestPki* pki_;
};

// Null until SetUpTestSuite has run, and again after TearDownTestSuite.
TestPki* Provision::pki_ = nullptr;

TEST_F(Provision, GoodArchiveIsUnpackedAndTheExecutableRuns) {
    SKIP_WITHOUT_POSIX_FILE_SYSTEM("mode bits; the Windows variant follows");
    PathGuard guard;
    // Neither folder exists. The text is kept because the checks below expect it unchanged at the
    // head of PATH.
    const std::string start_path = (root / "nothing-here").string() + ":" + (root / "empty").string();
    platform::set_environment("PATH", start_path);
    // The modes carry the file type in front: 0100755 is a regular file with rwxr-xr-x, and
    // 0106755 adds the set-user-ID and set-group-ID bits (04000 + 02000). The entry made with
    // dos_file stands for an archive that brings no POSIX mode.
    serve(ZipBuilder()
              .folder("ffmpeg-5.1/")
              .folder("ffmpeg-5.1/bin/")
              .file("ffmpeg-5.1/bin/ffmpeg", SCRIPT, 0100755)
              .file("ffmpeg-5.1/bin/setid-tool", SCRIPT, 0106755)
              .file("ffmpeg-5.1/doc/README.txt", "Lies mich", 0100644)
              .dos_file("ffmpeg-5.1/doc/LICENSE.txt", "GPL")
              .bytes());
    ffmpeg::ProcessEnvironment process;

    ffmpeg::ensure_ffmpeg(settings, ui, process);

    const fs::path bin = settings.ffmpeg_dir / "ffmpeg-5.1" / "bin";
    EXPECT_EQ(ui.calls, FULL_RUN);
    EXPECT_TRUE(fs::is_regular_file(settings.ready_marker));
    EXPECT_EQ(fs::file_size(settings.ready_marker), 0u);
    // The whole list is compared, so a downloaded archive or a temporary file left in the folder
    // would fail the test.
    EXPECT_EQ(tree(settings.ffmpeg_dir),
              (std::vector<std::string>{".ffmpeg_ready", "ffmpeg-5.1/", "ffmpeg-5.1/bin/", "ffmpeg-5.1/bin/ffmpeg",
                                        "ffmpeg-5.1/bin/setid-tool", "ffmpeg-5.1/doc/",
                                        "ffmpeg-5.1/doc/LICENSE.txt", "ffmpeg-5.1/doc/README.txt"}));
    EXPECT_EQ(read_file(bin / "ffmpeg"), SCRIPT);
    EXPECT_EQ(mode_of(bin / "ffmpeg") & 0100, 0100u) << "executable for its owner";
    // The mask 07000 covers set-user-ID, set-group-ID and the sticky bit; none of them may come
    // out of an archive.
    EXPECT_EQ(mode_of(bin / "setid-tool") & 07000, 0u) << "set-id bits dropped";
    // The archive's 0644 gives nobody the right to execute, and unpacking must not add it.
    EXPECT_EQ(mode_of(settings.ffmpeg_dir / "ffmpeg-5.1/doc/README.txt") & 0111, 0u);
    // The folder goes to the end of PATH, so entries that were there before keep their precedence.
    EXPECT_EQ(platform::get_environment("PATH"), start_path + ":" + bin.string());

    // A plain GET of the configured address with no headers of the program's own.
    ASSERT_EQ(server->requests().size(), 1u);
    const std::string request = server->requests()[0];
    // rfind with position 0 can match at the start alone, so this asks whether the request begins
    // with the line.
    EXPECT_EQ(request.rfind("GET /Kistwerk/FFMPEG.zip HTTP/1.1\r\n", 0), 0u) << request;
    std::string lower = request;
    // Header names are case-insensitive, so the text is lowered before the search. The cast keeps
    // a negative char from reaching tolower, which is not defined for it.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("user-agent"), std::string::npos) << request;

    // The real lookup finds it, and it runs.
    const auto found = platform::find_executable("ffmpeg");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, bin / "ffmpeg");
    // The "-version" that run() passes comes back through $*.
    EXPECT_EQ(run(*found), "fetched ffmpeg -version\n");

    // A second call finds it on PATH: nothing fetched, shown or added.
    ui.calls.clear();
    // The PATH extended by the first call now leads to the program, so the lookup at the start is
    // enough.
    ffmpeg::ensure_ffmpeg(settings, ui, process);
    EXPECT_TRUE(ui.calls.empty());
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(platform::get_environment("PATH"), start_path + ":" + bin.string());

    // The next start: PATH without the folder, the marker leads to it.
    platform::set_environment("PATH", start_path);
    // The counts still stand at one request and no dialog: marker and unpacked program suffice to
    // extend PATH again.
    ffmpeg::ensure_ffmpeg(settings, ui, process);
    EXPECT_TRUE(ui.calls.empty());
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(platform::get_environment("PATH"), start_path + ":" + bin.string());
}

#ifdef _WIN32
// The first start on Windows: ffmpeg.exe unpacked into a folder that only
// UTF-16 can name, PATH extended through the wide environment, and the
// fetched program found and started. child_probe.exe plays ffmpeg.exe.
TEST_F(Provision, GoodArchiveOnWindowsIsUnpackedFoundAndRuns) {
    PathGuard guard;
    // Both paths are set anew because SetUp derived them from another folder.
    settings.ffmpeg_dir = root / fs::path(u8"Programme – 😀 中文") / "ffmpeg_bin";
    settings.ready_marker = settings.ffmpeg_dir / ".ffmpeg_ready";
    const std::string start_path = (root / "nothing-here").string() + ";" + (root / "empty").string();
    platform::set_environment("PATH", start_path);
    serve(ZipBuilder()
              .dos_file("ffmpeg-6.0-essentials_build/bin/ffmpeg.exe", read_file(CHILD_PROBE))
              .dos_file("ffmpeg-6.0-essentials_build/README.txt", "Lies mich")
              .bytes());
    ffmpeg::ProcessEnvironment process;

    ffmpeg::ensure_ffmpeg(settings, ui, process);

    const fs::path bin = settings.ffmpeg_dir / "ffmpeg-6.0-essentials_build" / "bin";
    EXPECT_EQ(ui.calls, FULL_RUN);
    EXPECT_TRUE(marker());
    // Windows separates PATH entries by ";", and the folder must come back as the UTF-8 text of
    // its name.
    EXPECT_EQ(platform::get_environment("PATH"), start_path + ";" + text::path_to_utf8(bin));

    const auto found = platform::find_executable("ffmpeg");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, bin / "ffmpeg.exe");
    // The last two arguments say what the child is to do: end with code 0 and write the given text
    // as its error line. Both are checked below, so the unpacked file did run.
    platform::subprocess::Process ffmpeg(*found, {"ffmpeg", "fail", "0", "fetched ffmpeg"});
    EXPECT_EQ(ffmpeg.wait(), 0);
    EXPECT_EQ(ffmpeg.last_error_line(), "fetched ffmpeg");

    // The next start: PATH without the folder, the marker leads to it.
    ui.calls.clear();
    platform::set_environment("PATH", start_path);
    ffmpeg::ensure_ffmpeg(settings, ui, process);
    EXPECT_TRUE(ui.calls.empty());
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(platform::get_environment("PATH"), start_path + ";" + text::path_to_utf8(bin));
}
#endif

TEST_F(Provision, FfmpegAlreadyOnPathNeedsNothing) {
    SKIP_WITHOUT_POSIX_FILE_SYSTEM("mode bits");
    write_file(root / "installed" / "ffmpeg", SCRIPT, 0755);
    env.path = "/nonexistent:" + (root / "installed").string();
    // An archive that could be fetched stands ready, so the untouched server is due to the lookup
    // and not to a lack of source.
    serve(ZipBuilder().file("ffmpeg", SCRIPT, 0100755).bytes());

    ffmpeg::ensure_ffmpeg(settings, ui, env);

    EXPECT_TRUE(ui.calls.empty());
    // Not even the folder is made when PATH already leads to ffmpeg.
    EXPECT_FALSE(fs::exists(settings.ffmpeg_dir));
    // Connections are counted, not requests, so an attempt that broke off before its request would
    // show as well.
    EXPECT_EQ(server->connections(), 0u);
    EXPECT_EQ(env.set_calls, 0);
}

TEST_F(Provision, MarkerAndUnpackedExecutableNeedNoDownload) {
    SKIP_WITHOUT_POSIX_FILE_SYSTEM("mode bits");
    // Two levels down: the program is looked for beneath the FFmpeg folder, and the folder that
    // holds it is what PATH receives.
    write_file(settings.ffmpeg_dir / "build" / "bin" / "ffmpeg", SCRIPT, 0755);
    write_file(settings.ready_marker, "");
    serve(ZipBuilder().file("ffmpeg", SCRIPT, 0100755).bytes());

    ffmpeg::ensure_ffmpeg(settings, ui, env);

    EXPECT_TRUE(ui.calls.empty());
    EXPECT_EQ(server->connections(), 0u);
    // "build/bin" is appended once, after the entry that was there.
    EXPECT_EQ(env.path, (root / "nothing-here").string() + ":" + (settings.ffmpeg_dir / "build" / "bin").string());
}

TEST_F(Provision, ExecutableWithoutMarkerIsFetchedAgain) {
    // The marker is written after unpacking. A program without it may come from an unpacking that
    // broke off, so it is not used but fetched again.
    write_file(settings.ffmpeg_dir / "bin" / "ffmpeg", "#!/bin/sh\necho stale\n", 0755);
    serve(ZipBuilder().file("bin/ffmpeg", SCRIPT, 0100755).bytes());

    ffmpeg::ensure_ffmpeg(settings, ui, env);

    EXPECT_EQ(ui.calls, FULL_RUN);
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(read_file(settings.ffmpeg_dir / "bin" / "ffmpeg"), SCRIPT);  // replaced
    EXPECT_TRUE(marker());
}

TEST_F(Provision, PathHoldingTheFolderAsTextLeadsToANewDownload) {
    const fs::path bin = settings.ffmpeg_dir / "bin";
    write_file(bin / "ffmpeg", SCRIPT, 0755);
    write_file(settings.ready_marker, "");
    // The entry is the folder's path followed by "-old". The text of the folder thus occurs in
    // PATH although the folder is no entry of it.
    env.path = "/nonexistent:" + bin.string() + "-old";
    serve(ZipBuilder().file("bin/ffmpeg", SCRIPT, 0100755).bytes());

    ffmpeg::ensure_ffmpeg(settings, ui, env);

    // Nothing appended, so the lookup fails and the archive is fetched again.
    EXPECT_EQ(ui.calls, FULL_RUN);
    EXPECT_EQ(server->requests().size(), 1u);
    // After the new download PATH is as it was, for the same reason.
    EXPECT_EQ(env.path, "/nonexistent:" + bin.string() + "-old");
    EXPECT_EQ(env.set_calls, 0);
}

TEST_F(Provision, DigestMismatchUnpacksNothing) {
    const std::string archive = ZipBuilder().file("bin/ffmpeg", SCRIPT, 0100755).bytes();
    const std::string right = sha256_hex(archive);
    std::string flipped = right;
    // One digit is exchanged for another valid one, so the text keeps its length and form and
    // differs in value alone.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    struct Case {
        const char* label;
        std::string digest;
    };
    // A right digest has 64 digits. The rows give 64 digits with one changed, 63, 65, and 64
    // characters that are no digits; each must count as a mismatch and not as an absent digest.
    const Case cases[] = {
        {"another archive's digest", flipped},
        {"cut short", right.substr(0, 63)},
        {"one digit more", right + "0"},
        {"not hexadecimal", std::string(64, 'g')},
    };
    for (const auto& c : cases) {
        served = archive;
        settings.archive_sha256 = c.digest;
        ui.calls.clear();
        EXPECT_THROW(ffmpeg::ensure_ffmpeg(settings, ui, env), ffmpeg::Error) << c.label;
        // The list ends before "update 60": an archive with the wrong digest is refused before
        // unpacking begins.
        EXPECT_EQ(ui.calls, FAILED_FETCH) << c.label;
        EXPECT_TRUE(tree(settings.ffmpeg_dir).empty()) << c.label;
        EXPECT_EQ(env.set_calls, 0) << c.label;
    }
    // One request for each row: a mismatch does not lead to another attempt.
    EXPECT_EQ(server->requests().size(), std::size(cases));

    // The digest in capitals is the same digest.
    std::string upper = right;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    settings.archive_sha256 = upper;
    ui.calls.clear();
    ffmpeg::ensure_ffmpeg(settings, ui, env);
    EXPECT_EQ(ui.calls, FULL_RUN);
    EXPECT_TRUE(marker());
}

// Release hosts answer the archive's address with a redirect to their
// storage: a few are followed, each to https only.
TEST_F(Provision, RedirectsToHttpsAreFollowedAFewTimes) {
    serve(ZipBuilder().file("bin/ffmpeg", SCRIPT, 0100755).bytes());
    // Would hand out the right archive over plain http. A client that followed the redirect there
    // would succeed, so the check on its connections at the end of the test carries weight.
    LoopbackServer plain(test_support::http_reply(200, "OK", served, "application/zip"));
    const std::string http_target = plain.url("/FFMPEG.zip");
    struct Case {
        const char* label;
        int status;
        // With 2 the way is: configured address, /hop/1, /hop/2, and /hop/2 gives the archive,
        // three requests in all.
        int hops;              // redirects before the archive
        std::string location;  // of the last redirect; empty: the next hop on the same server
        std::string failure;   // empty: fetched
    };
    // The limit lies between the rows "five" and "six". The relative address must be resolved
    // against the server that sent it; the path is neither the configured one nor a "/hop/", so
    // the handler answers it with the archive.
    const Case cases[] = {
        {"one to the storage", 302, 1, "", ""},
        {"a relative address", 301, 1, "/storage/FFMPEG.zip", ""},
        {"307", 307, 2, "", ""},
        {"five", 302, 5, "", ""},
        {"six", 302, 6, "", "Zu viele Weiterleitungen (Maximum (5) redirects followed)"},
        {"to http", 302, 1, http_target,
         "Die Weiterleitung nach \u201E" + http_target + "\u201C wurde abgelehnt: erlaubt sind nur https-Adressen"},
        {"to http after two", 308, 3, http_target,
         "Die Weiterleitung nach \u201E" + http_target + "\u201C wurde abgelehnt: erlaubt sind nur https-Adressen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir fresh;
        // A folder of its own for each row: the marker of an earlier success would otherwise spare
        // the next row its download.
        settings.ffmpeg_dir = fresh.path / "ffmpeg_bin";
        settings.ready_marker = settings.ffmpeg_dir / ".ffmpeg_ready";
        // "/hop/N" leads on to "/hop/N+1" until the last hop, which leads to the location.
        LoopbackServer release(
            [&](const std::string& raw) {
                // "GET " takes four characters, and the path runs from there to the next space.
                const std::string path = raw.substr(4, raw.find(' ', 4) - 4);
                const int hop = path.rfind("/hop/", 0) == 0 ? std::stoi(path.substr(5)) : 0;
                if (path == "/Kistwerk/FFMPEG.zip" || (path.rfind("/hop/", 0) == 0 && hop < c.hops)) {
                    // For three hops to the http address: the configured address (hop 0) leads to
                    // /hop/1, that to /hop/2, and there 2 + 1 == 3 makes it the last redirect,
                    // which carries the location.
                    const bool last = hop + 1 == c.hops;
                    const std::string next = last && !c.location.empty() ? c.location : "/hop/" + std::to_string(hop + 1);
                    return "HTTP/1.1 " + std::to_string(c.status) + " Found\r\nLocation: " + next +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                }
                return test_support::http_reply(200, "OK", served, "application/zip");
            },
            test_support::ServerOptions{.tls = pki_->server()});
        settings.archive_url = release.url("/Kistwerk/FFMPEG.zip");
        ui.calls.clear();
        if (c.failure.empty()) {
            ffmpeg::ensure_ffmpeg(settings, ui, env);
            EXPECT_EQ(ui.calls, FULL_RUN);
            EXPECT_TRUE(marker());
            // Each redirect costs one request and the archive one more.
            EXPECT_EQ(release.requests().size(), static_cast<size_t>(c.hops + 1));
        } else {
            try {
                ffmpeg::ensure_ffmpeg(settings, ui, env);
                ADD_FAILURE() << "no exception";
            } catch (const platform::https::Error& e) {
                // The tests compare the text shown to the user, which messages::transfer_text
                // makes from the error.
                EXPECT_EQ(messages::transfer_text(e), c.failure);
            }
            EXPECT_EQ(ui.calls, FAILED_FETCH);
            EXPECT_FALSE(marker());
            // The refused target is not asked. For six hops these are the configured address and
            // /hop/1 to /hop/5.
            EXPECT_LE(release.requests().size(), static_cast<size_t>(c.hops));
        }
    }
    EXPECT_EQ(plain.connections(), 0u) << "an http address is never asked";
}

TEST_F(Provision, HttpErrorFailsTheFetch) {
    serve(ZipBuilder().file("bin/ffmpeg", SCRIPT, 0100755).bytes());
    // The archive stays in `served`, but the handler prefers this reply.
    reply_override = test_support::http_reply(404, "Not Found", "weg", "text/plain");
    try {
        ffmpeg::ensure_ffmpeg(settings, ui, env);
        FAIL() << "no exception";
    } catch (const platform::https::HttpStatusError& e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_STREQ(e.what(), "HTTP Error 404: Not Found");
    }
    EXPECT_EQ(ui.calls, FAILED_FETCH);
    // The folder is made before the download, so it exists after a failure, but nothing lies in
    // it.
    EXPECT_TRUE(fs::is_directory(settings.ffmpeg_dir));
    EXPECT_TRUE(tree(settings.ffmpeg_dir).empty());
}

// --- A fetch that breaks off or stalls --------------------------------------

// An archive of incompressible bytes, a few kilobytes long.
std::string sizeable_archive(unsigned seed, size_t noise_bytes = 6000) {
    std::string noise(noise_bytes, '\0');
    // The seed alone decides the bytes, so a test gets the same archive at each run and different
    // seeds give different contents. The arithmetic is unsigned and wraps around at 32 bits, which
    // is defined.
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : noise) {
        x = x * 1103515245u + 12345u;
        // Takes bits 23 to 30: the shift drops the low ones and the cast keeps eight of the rest.
        c = static_cast<char>(x >> 23);
    }
    return ZipBuilder().file("bin/ffmpeg", SCRIPT).file("bin/noise.bin", noise).bytes();
}

// The length of the header a file server sends for `file` (200, or 206 from `from`).
size_t head_size(const test_support::ServedFile& file, size_t from = 0) {
    const std::string request = from == 0 ? "GET / HTTP/1.1\r\n\r\n"
                                          : "GET / HTTP/1.1\r\nRange: bytes=" + std::to_string(from) + "-\r\n\r\n";
    // Asks the same function the server answers with, so the length follows if its headers change.
    const std::string reply = test_support::serve_file(request, file);
    // The 4 counts the blank line's characters in, so the result is the offset of the first body
    // byte.
    return reply.find("\r\n\r\n") + 4;
}

// Short, since the tests really wait this long for a silent server. kStallText names the same span
// and must change with it.
constexpr auto kStall = std::chrono::milliseconds(500);
const std::string kStallText = "Zeitüberschreitung: 0,5 Sekunden ohne Antwort des Servers";

// A transfer cut short, by a server that falls silent or closes, is asked
// for the rest while the server confirms the archive; an answer with the
// whole or with another resource starts it over, and so does an archive the
// server cannot confirm; the digest is checked on the joined bytes.
TEST_F(Provision, ACutFetchAsksForTheRestAndJoinsIt) {
    const std::string archive = sizeable_archive(1);
    const std::string other = sizeable_archive(2, 6500);  // another length
    const std::string same_length = sizeable_archive(3);
    // The rows with another entity rely on this: were the lengths different, the length would give
    // the change away and the tags would not be tested.
    ASSERT_EQ(same_length.size(), archive.size());
    using test_support::ServedFile;
    struct Case {
        const char* label;
        ServedFile first;              // what the first request is served, cut
        ServedFile later;              // what every later request is served
        size_t body_bytes;             // of the first reply's body before the cut
        bool hold;                     // silent after the cut; else closed
        // std::nullopt stands for a request without a Range header. The number of elements is also
        // the number of requests expected.
        std::vector<std::optional<size_t>> ranges;  // "Range: bytes=N-" of each request
        std::optional<std::string> if_range;        // of the second request
    };
    const std::string date = "Wed, 01 May 2024 06:00:00 GMT";
    // A strong tag, which may vouch for a range; `plain` below has neither tag nor date.
    const ServedFile tagged{.bytes = archive, .content_type = "application/zip", .etag = "\"v1\""};
    const ServedFile plain{.bytes = archive, .content_type = "application/zip"};
    // With 2500 bytes received and a tag, the second request asks for "bytes=2500-" under If-Range
    // "v1". If the answer is the whole archive, two requests do. If it is a part that does not
    // fit, by length, tag or lack of a tag, the 2500 bytes are dropped and a third request starts
    // without a range.
    const Case cases[] = {
        {"headers, then silence", tagged, tagged, 0, true, {std::nullopt, std::nullopt}, std::nullopt},
        {"a part, then silence", tagged, tagged, 2500, true, {std::nullopt, 2500}, "\"v1\""},
        {"a part, then the connection closes", tagged, tagged, 2500, false, {std::nullopt, 2500}, "\"v1\""},
        {"a part confirmed by its date",
         {.bytes = archive, .content_type = "application/zip", .last_modified = date},
         {.bytes = archive, .content_type = "application/zip", .last_modified = date}, 2500, true,
         {std::nullopt, 2500}, date},
        {"the rest answered with the whole", tagged,
         {.bytes = archive, .content_type = "application/zip", .etag = "\"v1\"", .honour_range = false}, 2500,
         true, {std::nullopt, 2500}, "\"v1\""},
        {"the rest of another length", tagged,
         {.bytes = other, .content_type = "application/zip", .etag = "\"v1\""}, 2500, true,
         {std::nullopt, 2500, std::nullopt}, "\"v1\""},
        {"the rest of another entity", tagged,
         {.bytes = same_length, .content_type = "application/zip", .etag = "\"v2\"", .honour_if_range = false}, 2500,
         true, {std::nullopt, 2500, std::nullopt}, "\"v1\""},
        {"a changed entity sends the whole", tagged,
         {.bytes = same_length, .content_type = "application/zip", .etag = "\"v2\""}, 2500, true,
         {std::nullopt, 2500}, "\"v1\""},
        // The rest must confirm the archive: without the tag it may be of another.
        {"the rest without the tag", tagged,
         {.bytes = same_length, .content_type = "application/zip", .honour_if_range = false}, 2500, true,
         {std::nullopt, 2500, std::nullopt}, "\"v1\""},
        // Nothing the server could confirm the archive by: what came goes, so
        // an archive changed in between is never joined to the old one's head.
        {"no validator, changed in between", plain, {.bytes = same_length, .content_type = "application/zip"}, 2500,
         true, {std::nullopt, std::nullopt}, std::nullopt},
        {"a weak tag alone, changed in between",
         {.bytes = archive, .content_type = "application/zip", .etag = "W/\"v1\""},
         {.bytes = same_length, .content_type = "application/zip", .etag = "W/\"v1\""}, 2500, true,
         {std::nullopt, std::nullopt}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir fresh;
        settings.ffmpeg_dir = fresh.path / "ffmpeg_bin";
        settings.ready_marker = settings.ffmpeg_dir / ".ffmpeg_ready";
        settings.stall_timeout = kStall;
        // The digest of what the server holds in the end. Where the archive changed in between,
        // joining the old head to the new rest would miss it.
        settings.archive_sha256 = sha256_hex(c.later.bytes);
        // ensure_ffmpeg blocks this thread while the server answers from another, hence the
        // atomic.
        std::atomic<int> asked{0};
        // The cut is counted from the start of the reply, so the header's length is added to the
        // wanted body bytes. cut_first = 1 leaves the replies after the first one whole.
        LoopbackServer release(
            [&](const std::string& raw) {
                // The first request gets `first` and those after it `later`, which is how an
                // archive changes in the middle of a download.
                return test_support::serve_file(raw, asked++ == 0 ? c.first : c.later);
            },
            {.tls = pki_->server(), .cut_after = head_size(c.first) + c.body_bytes, .hold_after_cut = c.hold,
             .cut_first = 1});
        settings.archive_url = release.url("/Kistwerk/FFMPEG.zip");
        ui.calls.clear();

        ffmpeg::ensure_ffmpeg(settings, ui, env);

        EXPECT_EQ(ui.calls, FULL_RUN);
        EXPECT_TRUE(marker());
        EXPECT_EQ(read_file(settings.ffmpeg_dir / "bin" / "ffmpeg"), SCRIPT);
        const std::vector<std::string> requests = release.requests();
        std::vector<std::optional<size_t>> ranges;
        // The ranges are compared as one list: an attempt too many fails just as a wrong offset
        // does.
        for (const std::string& raw : requests) ranges.push_back(test_support::requested_range_start(raw));
        EXPECT_EQ(ranges, c.ranges);
        if (requests.size() > 1) {
            // Both sides may be std::nullopt: after an attempt that left nothing to continue from,
            // the header must be absent.
            EXPECT_EQ(test_support::request_header(requests[1], "If-Range"), c.if_range);
            EXPECT_EQ(test_support::request_header(requests[1], "User-Agent"), std::nullopt);
        }
    }
}

// A line that keeps bringing bytes is followed to the end, however many
// attempts that takes; only attempts in a row without a new byte count.
TEST_F(Provision, AFetchThatKeepsBringingBytesIsNotGivenUp) {
    const std::string archive = sizeable_archive(4);
    const test_support::ServedFile file{.bytes = archive, .content_type = "application/zip", .etag = "\"a4\""};
    settings.stall_timeout = kStall;
    // The digest is checked on the pieces of four replies joined together, so a byte lost or
    // doubled at a seam would fail the test.
    settings.archive_sha256 = sha256_hex(archive);
    // Every reply is cut and held: every other one brings a quarter of the
    // archive, the ones between only their header, padded to the cut.
    const size_t cut = head_size(file, 1) + archive.size() / 4 + 50;
    std::atomic<int> asked{0};
    // The second, fourth and sixth replies bring no byte of the archive, the others a quarter and
    // a little more. The archive is thus complete with the seventh request. The 50 bytes in the
    // cut make up for small differences in header length.
    LoopbackServer release(
        [&](const std::string& raw) {
            std::string reply = test_support::serve_file(raw, file);
            if (asked++ % 2 == 1) {
                const size_t head = reply.find("\r\n\r\n") + 2;
                // The 13 are "X-Padding: " with 11 characters and the line break with 2. The
                // inserted line is cut - head - 2 long, the blank line adds 2, and the header ends
                // exactly at the cut, with no body byte before it.
                reply.insert(head, "X-Padding: " + std::string(cut - head - 2 - 13, 'x') + "\r\n");
            }
            return reply;
        },
        {.tls = pki_->server(), .cut_after = cut, .hold_after_cut = true});
    settings.archive_url = release.url("/Kistwerk/FFMPEG.zip");

    ffmpeg::ensure_ffmpeg(settings, ui, env);

    EXPECT_EQ(ui.calls, FULL_RUN);
    EXPECT_TRUE(marker());
    EXPECT_EQ(read_file(settings.ffmpeg_dir / "bin" / "ffmpeg"), SCRIPT);
    // Four that brought bytes, and as many without as would end the fetch in a row.
    EXPECT_EQ(release.requests().size(), 4u + ffmpeg::FETCH_ATTEMPTS_WITHOUT_PROGRESS);
}

// A server that answers and then falls silent every time ends the fetch
// after a few attempts, and the first start goes on without FFmpeg.
TEST_F(Provision, AServerThatKeepsStallingEndsTheFetch) {
    const std::string archive = sizeable_archive(5);
    const test_support::ServedFile file{.bytes = archive, .content_type = "application/zip", .etag = "\"a5\""};
    settings.stall_timeout = kStall;
    settings.archive_sha256 = sha256_hex(archive);
    struct Case {
        const char* label;
        size_t body_bytes;       // of each reply before it falls silent
        size_t requests;
        // Between the attempts, as the episodes wait (resume/retry.h): a
        // second after one that brought bytes, then 1, 2 … seconds.
        std::vector<std::chrono::milliseconds> waits;
    };
    using std::chrono::seconds;
    // In the second row the first attempt brings 1000 bytes and is followed by one second. Then
    // the count starts: the attempts without a new byte are separated by one and two seconds. In
    // the first row there are just those two waits.
    const Case cases[] = {
        // Every attempt brings nothing new.
        {"headers, then silence", 0, ffmpeg::FETCH_ATTEMPTS_WITHOUT_PROGRESS, {seconds(1), seconds(2)}},
        // The first brings a part; the rest never comes.
        {"a part, then nothing more", 1000, ffmpeg::FETCH_ATTEMPTS_WITHOUT_PROGRESS + 1,
         {seconds(1), seconds(1), seconds(2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every reply is cut after this many bytes and then held: the first
        // (200) brings its header and `body_bytes`; the header of each later
        // one (206) is padded to the whole length, so it brings no byte.
        const size_t cut = head_size(file) + c.body_bytes;
        LoopbackServer release(
            [&](const std::string& raw) {
                std::string reply = test_support::serve_file(raw, file);
                const size_t head = reply.find("\r\n\r\n") + 2;
                // Measured without its filling, so the count of "x" below comes out right: the
                // filled line and the blank line end exactly at the cut.
                const std::string pad = "X-Padding: \r\n";
                // A request without a range is left as it is. The second condition keeps the
                // subtraction below from going under zero, which would wrap around to a huge
                // number as size_t.
                if (test_support::requested_range_start(raw) && head + 2 + pad.size() <= cut)
                    reply.insert(head, "X-Padding: " + std::string(cut - head - 2 - pad.size(), 'x') + "\r\n");
                return reply;
            },
            {.tls = pki_->server(), .cut_after = cut, .hold_after_cut = true});
        settings.archive_url = release.url("/Kistwerk/FFMPEG.zip");
        ui.calls.clear();
        // The list belongs to the fixture, so the waits of the row before must go.
        waits.clear();
        const auto start = std::chrono::steady_clock::now();
        try {
            ffmpeg::ensure_ffmpeg(settings, ui, env);
            ADD_FAILURE() << "no failure";
        } catch (const ffmpeg::Error& e) {
            EXPECT_EQ(e.what(), "Der FFmpeg-Server antwortet nicht mehr (" + kStallText + ").");
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(ui.calls, FAILED_FETCH);
        EXPECT_FALSE(marker());
        EXPECT_TRUE(tree(settings.ffmpeg_dir).empty());
        EXPECT_EQ(release.requests().size(), c.requests);
        EXPECT_EQ(waits, c.waits);
        // The waits are noted and not spent, so what remains is about one stall time for each
        // request. For three requests that is 1.5 seconds, and the limit leaves four stall times,
        // 2 seconds, to spare.
        EXPECT_LT(took, kStall * (c.requests + 4)) << "each attempt ends after the stall time";
    }
}

TEST_F(Provision, UnreachableServerFailsTheFetch) {
    serve(ZipBuilder().file("bin/ffmpeg", SCRIPT, 0100755).bytes());
    // The server is up and has the right archive; what fails is the check of its certificate,
    // before any request is sent.
    settings.ca_file = pki_->untrusted_ca_file();  // the server's certificate is not trusted
    EXPECT_THROW(ffmpeg::ensure_ffmpeg(settings, ui, env), platform::https::Error);
    EXPECT_EQ(ui.calls, FAILED_FETCH);
    EXPECT_FALSE(marker());
}

// A program built without a digest has no source for FFmpeg: it fetches
// nothing, shows no dialog and makes no folder, but says where to put it.
TEST_F(Provision, WithoutADigestNothingIsFetched) {
    serve(ZipBuilder().file("bin/ffmpeg", SCRIPT, 0100755).bytes());
    // The archive is still on offer, so it is the missing digest alone that keeps the program from
    // fetching.
    settings.archive_sha256.clear();
    // The message depends on the rule set, for instance in the file's name, so both are tried.
    for (const bool windows : {false, true}) {
        env.windows = windows;
        try {
            ffmpeg::ensure_ffmpeg(settings, ui, env);
            ADD_FAILURE() << "no exception";
        } catch (const ffmpeg::NoSource& e) {
            EXPECT_EQ(e.what(), ffmpeg::no_source_message(settings.ffmpeg_dir, windows));
        }
        EXPECT_TRUE(ui.calls.empty());
        // The message names the folder, but the user has to make it.
        EXPECT_FALSE(fs::exists(settings.ffmpeg_dir));
        EXPECT_EQ(env.set_calls, 0);
    }
    EXPECT_EQ(server->connections(), 0u);
}

// The advice of that message holds: the file it names, put where it says
// (no marker needed), is found at the next start.
TEST_F(Provision, WithoutADigestTheAdviceIsTrue) {
    // Without a digest a program in the FFmpeg folder is used even though no marker lies beside
    // it. With a digest the same state leads to a new download, as
    // ExecutableWithoutMarkerIsFetchedAgain shows.
    settings.archive_sha256.clear();
    struct Case {
        const char* label;
        bool windows;
        std::string folder;  // beneath the FFmpeg folder, or "PATH"
    };
    const Case cases[] = {
        {"into the folder", true, ""},
        {"into a sub-folder", true, "ffmpeg-7.1-essentials_build/bin"},
        {"into a folder of PATH", true, "PATH"},
#ifndef _WIN32
        {"into the folder", false, ""},
        {"into a folder of PATH", false, "PATH"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + (c.windows ? ", Windows" : ", POSIX"));
        TempDir fresh;
        settings.ffmpeg_dir = fresh.path / "ffmpeg_bin";
        settings.ready_marker = settings.ffmpeg_dir / ".ffmpeg_ready";
        env.windows = c.windows;
        env.pathext = ".COM;.exe";  // as the file is spelt: this file system may tell case apart
        env.path = (fresh.path / "tools").string();
        const std::string message = ffmpeg::no_source_message(settings.ffmpeg_dir, c.windows);
        // The name comes from the program's own code, so the file put in place below is the one
        // meant for that rule set.
        const std::string file = ffmpeg::executable_file_name(c.windows);
        EXPECT_NE(message.find(" ohne eine Bezugsquelle f\u00FCr FFmpeg erstellt"), std::string::npos) << message;
        EXPECT_NE(message.find(c.windows ? "Legen Sie ffmpeg.exe in den Ordner" : "Programm ffmpeg in den Ordner"),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find("\u201E" + text::path_to_utf8(settings.ffmpeg_dir) + "\u201C (oder in einen Unterordner"),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find("in einen Ordner des Suchpfads PATH"), std::string::npos) << message;

        // An empty sub-folder means the FFmpeg folder itself. "tools" is the folder env.path was
        // set to above.
        const fs::path folder = c.folder == "PATH" ? fresh.path / "tools" : settings.ffmpeg_dir / c.folder;
        write_file(folder / file, c.windows ? "MZ" : SCRIPT, 0755);
        ui.calls.clear();
        ffmpeg::ensure_ffmpeg(settings, ui, env);
        EXPECT_TRUE(ui.calls.empty());
        EXPECT_FALSE(marker());
        // Normalised because the sub-folder may be empty or hold forward slashes, and the
        // comparison is between spellings of a path.
        EXPECT_EQ(ffmpeg::resolve_ffmpeg(env), (folder / file).lexically_normal());
    }
    EXPECT_EQ(server->connections(), 0u);
}

#ifndef _WIN32
// An installed program takes the system's ffmpeg only: with a source for an
// archive and an ffmpeg in the FFmpeg folder beside its marker, neither is used.
TEST_F(Provision, AnInstalledProgramTakesOnlyTheSystemsFfmpeg) {
    serve(ZipBuilder().file("bin/ffmpeg", SCRIPT, 0100755).bytes());
    // This setting outweighs all that would otherwise lead to ffmpeg: the archive with its digest,
    // the program in the folder and the marker.
    settings.system_only = true;
    write_file(settings.ffmpeg_dir / "bin" / "ffmpeg", SCRIPT, 0755);
    write_file(settings.ready_marker, "");
    env.windows = false;
    // Not created yet, so the first call has to fail.
    env.path = (root / "usr-bin").string();
    try {
        ffmpeg::ensure_ffmpeg(settings, ui, env);
        ADD_FAILURE() << "no exception";
    } catch (const ffmpeg::NoSource& e) {
        EXPECT_EQ(e.what(), ffmpeg::not_installed_message());
        EXPECT_NE(std::string(e.what()).find("Paket \u201Effmpeg\u201C"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(ui.calls.empty());
    EXPECT_EQ(env.set_calls, 0);
    EXPECT_EQ(server->connections(), 0u);

    write_file(root / "usr-bin" / "ffmpeg", SCRIPT, 0755);  // the package is installed
    ffmpeg::ensure_ffmpeg(settings, ui, env);
    // Found by way of PATH; the program in the FFmpeg folder plays no part here either.
    EXPECT_EQ(ffmpeg::resolve_ffmpeg(env), (root / "usr-bin" / "ffmpeg").lexically_normal());
    EXPECT_TRUE(ui.calls.empty());
    EXPECT_EQ(server->connections(), 0u);
}
#endif

TEST_F(Provision, FolderThatCannotBeMadeFailsBeforeTheDialog) {
    // A regular file stands where a parent folder is needed, so making the folder fails whatever
    // rights the test runs with.
    write_file(root / "blocker", "a file in the way");
    settings.ffmpeg_dir = root / "blocker" / "ffmpeg_bin";
    settings.ready_marker = settings.ffmpeg_dir / ".ffmpeg_ready";
    serve(ZipBuilder().file("ffmpeg", SCRIPT, 0100755).bytes());
    EXPECT_THROW(ffmpeg::ensure_ffmpeg(settings, ui, env), fs::filesystem_error);
    // The folder is made before the dialog opens, so there is no dialog to close after this error.
    EXPECT_TRUE(ui.calls.empty());
    EXPECT_EQ(server->connections(), 0u);
}

TEST_F(Provision, ArchiveWithoutFfmpegStillWritesTheMarker) {
    // A well-formed archive whose digest matches, but with no program in it.
    serve(ZipBuilder().file("README.txt", "leer", 0100644).bytes());
    ffmpeg::ensure_ffmpeg(settings, ui, env);
    EXPECT_EQ(ui.calls, FULL_RUN);
    // The marker says that unpacking was completed, not that a program was found. PATH is left
    // alone, since there is no folder to add.
    EXPECT_TRUE(marker());
    EXPECT_EQ(env.set_calls, 0);
}

TEST_F(Provision, MarkerThatCannotBeWrittenFails) {
    // The archive itself brings a folder under the marker's name, so the marker cannot be written
    // as a file.
    serve(ZipBuilder().file("bin/ffmpeg", SCRIPT, 0100755).folder(".ffmpeg_ready/").bytes());
    EXPECT_THROW(ffmpeg::ensure_ffmpeg(settings, ui, env), ffmpeg::Error);
    // The run gets as far as "update 90" and breaks off before "update 100", and the dialog is
    // closed all the same.
    const std::vector<std::string> expected = {FULL_RUN[0], FULL_RUN[1], FULL_RUN[2], FULL_RUN[3], "destroy"};
    EXPECT_EQ(ui.calls, expected);
}

// Archives that must not be unpacked in full; what came before the bad entry stays.
TEST_F(Provision, BadEntriesFailTheUnpacking) {
    struct Case {
        const char* label;
        // Adds the bad entry to an archive that already holds bin/ffmpeg. Two rows depend on that:
        // one puts a file where the folder "bin" is, the other a folder where the file is.
        std::function<void(ZipBuilder&)> bad;
    };
    const Case cases[] = {
        {"symbolic link", [](ZipBuilder& z) { z.symlink("bin/link", "/etc"); }},
        {"symbolic link to a file", [](ZipBuilder& z) { z.symlink("bin/ffmpeg2", "ffmpeg"); }},
        {"encrypted entry", [](ZipBuilder& z) { z.encrypted_file("bin/secret", SCRIPT); }},
        {"file whose name becomes empty", [](ZipBuilder& z) { z.file("../..", "x"); }},
        {"file where a folder is", [](ZipBuilder& z) { z.file("bin", "x"); }},
        {"folder where a file is", [](ZipBuilder& z) { z.folder("bin/ffmpeg/"); }},
    };
    for (const auto& c : cases) {
        TempDir fresh;
        settings.ffmpeg_dir = fresh.path / "ffmpeg_bin";
        settings.ready_marker = settings.ffmpeg_dir / ".ffmpeg_ready";
        ZipBuilder zip;
        zip.file("bin/ffmpeg", SCRIPT, 0100755);
        c.bad(zip);
        // Entries are unpacked in the order of the archive, so this one shows whether the work
        // stops at the bad entry.
        zip.file("after.txt", "never reached");
        serve(zip.bytes());
        ui.calls.clear();

        EXPECT_THROW(ffmpeg::ensure_ffmpeg(settings, ui, env), ffmpeg::Error) << c.label;

        EXPECT_EQ(ui.calls, FAILED_UNPACK) << c.label;
        EXPECT_FALSE(marker()) << c.label;
        // The entry before the bad one is there, the one after it is not.
        EXPECT_EQ(tree(settings.ffmpeg_dir), (std::vector<std::string>{"bin/", "bin/ffmpeg"})) << c.label;
        EXPECT_EQ(env.set_calls, 0) << c.label;
    }
}

TEST_F(Provision, DamagedArchiveFails) {
    std::string archive = ZipBuilder().file("bin/ffmpeg", std::string(5000, 'x'), 0100755).bytes();
    struct Case {
        const char* label;
        std::string bytes;
    };
    std::string corrupt = archive;
    // A local header has 30 fixed bytes and is followed by the name, here the 10 characters of
    // "bin/ffmpeg", so byte 40 is the first of the data. The exclusive or with a value other than
    // zero is certain to change it.
    corrupt[40] = static_cast<char>(corrupt[40] ^ 0x55);  // inside the stored data: CRC mismatch
    // The cut archive loses its end, where the ZIP format keeps the directory of its entries.
    const Case cases[] = {
        {"not a ZIP file", "this is not an archive"},
        {"cut short", archive.substr(0, archive.size() / 2)},
        {"damaged data", corrupt},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        // The digest is taken from the damaged bytes. The digest check therefore passes, and the
        // failure must come from the unpacking, as FAILED_UNPACK asks.
        serve(c.bytes);
        ui.calls.clear();
        EXPECT_THROW(ffmpeg::ensure_ffmpeg(settings, ui, env), ffmpeg::Error) << c.label;
        EXPECT_EQ(ui.calls, FAILED_UNPACK) << c.label;
        EXPECT_FALSE(fs::exists(settings.ffmpeg_dir / "bin" / "ffmpeg")) << c.label << ": no file under its name";
        // The rows share one folder, so a "bin/" made in one round may still be there in the next;
        // nothing may lie inside it.
        EXPECT_TRUE(tree(settings.ffmpeg_dir).empty() ||
                    tree(settings.ffmpeg_dir) == std::vector<std::string>{"bin/"})
            << c.label << ": no temporary file left";
        EXPECT_FALSE(marker()) << c.label;
    }
}

// Hostile names land beneath the FFmpeg folder.
TEST_F(Provision, HostileNamesStayInsideTheFolder) {
    SKIP_WITHOUT_POSIX_FILE_SYSTEM("a backslash is an ordinary character there");
    const fs::path outside = root / "outside";
    // Two levels beneath `outside`, so that listing `outside` would also show a file that climbed
    // one or two folders up.
    settings.ffmpeg_dir = outside / "inner" / "ffmpeg_bin";
    settings.ready_marker = settings.ffmpeg_dir / ".ffmpeg_ready";
    // Parts that are "." or ".." and a leading slash are dropped, not resolved: "a/../../b.txt"
    // becomes a/b.txt. Under POSIX rules a backslash separates nothing, so "C:\win.txt" is one
    // file name. The folder "../" has no part left and makes nothing.
    serve(ZipBuilder()
              .file("/abs/ffmpeg", SCRIPT, 0100755)
              .file("../../../escape.txt", "1")
              .file("a/../../b.txt", "2")
              .file("C:\\win.txt", "3")
              .file("..\\..\\back.txt", "4")
              .file("./dot/./x.txt", "5")
              .folder("../")
              .bytes());

    ffmpeg::ensure_ffmpeg(settings, ui, env);

    EXPECT_EQ(ui.calls, FULL_RUN);
    EXPECT_EQ(tree(outside), (std::vector<std::string>{
                                 "inner/", "inner/ffmpeg_bin/", "inner/ffmpeg_bin/..\\..\\back.txt",
                                 "inner/ffmpeg_bin/.ffmpeg_ready", "inner/ffmpeg_bin/C:\\win.txt",
                                 "inner/ffmpeg_bin/a/", "inner/ffmpeg_bin/a/b.txt", "inner/ffmpeg_bin/abs/",
                                 "inner/ffmpeg_bin/abs/ffmpeg", "inner/ffmpeg_bin/dot/",
                                 "inner/ffmpeg_bin/dot/x.txt", "inner/ffmpeg_bin/escape.txt"}));
    // The program landed in "abs", so that folder beneath the FFmpeg folder is what PATH receives.
    EXPECT_EQ(env.path, (root / "nothing-here").string() + ":" + (settings.ffmpeg_dir / "abs").string());
}

TEST_F(Provision, WindowsRulesNamesAndExecutable) {
    env.windows = true;
    env.path = "C:\\Windows";
    // Here backslashes separate, and a drive or a server with its share is dropped from the front.
    // Characters Windows forbids in names become "_" one by one, so the ">:" in the fifth entry
    // gives two. Dots and spaces at the end of a part are cut: "trail. . " becomes "trail" and
    // "name. " becomes "name".
    serve(ZipBuilder()
              .file("ffmpeg-build\\bin\\ffmpeg.exe", "MZ", 0100644)
              .file("C:\\Users\\evil.txt", "1")
              .file("\\\\server\\share\\unc.txt", "2")
              .file("..\\..\\up.txt", "3")
              .file("a<b>:c|d\"e?f*.txt", "4")
              .file("trail. . /name. ", "5")
              .folder("doc\\")
              .bytes());

    ffmpeg::ensure_ffmpeg(settings, ui, env);

    EXPECT_EQ(ui.calls, FULL_RUN);
    EXPECT_EQ(tree(settings.ffmpeg_dir),
              (std::vector<std::string>{".ffmpeg_ready", "Users/", "Users/evil.txt", "a_b__c_d_e_f_.txt", "doc/",
                                        "ffmpeg-build/", "ffmpeg-build/bin/", "ffmpeg-build/bin/ffmpeg.exe", "trail/",
                                        "trail/name", "unc.txt", "up.txt"}));
    // Windows rules also choose the separator, ";" instead of ":", although the test may run on
    // another system.
    EXPECT_EQ(env.path, "C:\\Windows;" + (settings.ffmpeg_dir / "ffmpeg-build" / "bin").string());
}

// An npm-style ffmpeg.cmd on PATH would need a command interpreter, which
// downloads never start: it counts as no ffmpeg, and the fetched one is used.
TEST_F(Provision, WrapperScriptOnPathCountsAsNoFfmpeg) {
    env.windows = true;
    env.pathext = ".COM;.exe;.BAT;.CMD";  // as the archive spells it: this file system may tell case apart
    write_file(root / "npm" / "ffmpeg.CMD", "@node ffmpeg.js %*");
    env.path = (root / "npm").string();
    // Checked before the fetch, so it is certain that the script alone does not count.
    EXPECT_FALSE(ffmpeg::resolve_ffmpeg(env));
    serve(ZipBuilder().file("ffmpeg-build/bin/ffmpeg.exe", "MZ", 0100644).bytes());

    ffmpeg::ensure_ffmpeg(settings, ui, env);

    EXPECT_EQ(ui.calls, FULL_RUN);
    const auto resolved = ffmpeg::resolve_ffmpeg(env);
    ASSERT_TRUE(resolved);
    // The script's folder still comes first in PATH; the lookup passes over it and goes on to the
    // folder appended by the fetch.
    EXPECT_EQ(*resolved, settings.ffmpeg_dir / "ffmpeg-build" / "bin" / "ffmpeg.exe");
}

TEST_F(Provision, ResolvesToAnAbsolutePath) {
    SKIP_WITHOUT_POSIX_FILE_SYSTEM("mode bits");
    write_file(root / "tools" / "bin" / "ffmpeg", SCRIPT, 0755);
    // The current folder is taken from the environment object, so the result does not depend on
    // where the test process runs.
    env.current_dir = root / "tools";
    env.path = "bin";  // relative: against the current folder of the start
    const auto resolved = ffmpeg::resolve_ffmpeg(env);
    ASSERT_TRUE(resolved);
    EXPECT_TRUE(resolved->is_absolute());
    // "bin" joined to the current folder: the caller gets a path that stays valid if the process
    // later changes its folder.
    EXPECT_EQ(*resolved, root / "tools" / "bin" / "ffmpeg");
    env.path = (root / "nothing-here").string();
    EXPECT_FALSE(ffmpeg::resolve_ffmpeg(env));
}

// An archive is a few dozen megabytes; a reply beyond the limit is refused
// by its announced length before it arrives, or once it grows beyond.
TEST_F(Provision, ArchiveAboveTheLimitIsRefusedWhileItArrives) {
    // The default, read before the rows below replace it.
    EXPECT_EQ(settings.max_archive_bytes, std::uint64_t{1} << 30);
    serve(ZipBuilder().file("bin/ffmpeg", SCRIPT, 0100755).bytes());
    // 2147483648 is 2 GiB, twice the limit of the row, while the body has two bytes. The refusal
    // can thus come from the announced length alone.
    const std::string announced = "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\nConnection: close\r\n\r\nPK";
    // Without a Content-Length the end of the body is the end of the connection. The 5000 bytes
    // pass the limit of 4096 as they are counted.
    const std::string unannounced = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, 'x');
    struct Case {
        const char* label;
        std::string reply;
        std::uint64_t limit;
    };
    const Case cases[] = {{"announced 2 GiB", announced, std::uint64_t{1} << 30},
                          {"grows beyond 4 KiB", unannounced, 4096}};
    for (const auto& c : cases) {
        reply_override = c.reply;
        settings.max_archive_bytes = c.limit;
        ui.calls.clear();
        try {
            ffmpeg::ensure_ffmpeg(settings, ui, env);
            ADD_FAILURE() << c.label << ": no exception";
        } catch (const platform::https::BodyTooLarge& e) {
            // The message names the limit and not the size of the reply, which need not be known.
            EXPECT_EQ(messages::transfer_text(e),
                      "Die Antwort des Servers ist größer als " + messages::size_text(c.limit) + " und wurde abgebrochen")
                << c.label;
        }
        EXPECT_EQ(ui.calls, FAILED_FETCH) << c.label;
        EXPECT_FALSE(marker()) << c.label;
    }
    EXPECT_EQ(messages::size_text(std::uint64_t{1} << 30), "1 GiB");
    EXPECT_EQ(messages::size_text(4096), "4 KiB");
}

TEST_F(Provision, ExistingLinkInTheFolderIsNotWrittenThrough) {
    SKIP_WITHOUT_POSIX_FILE_SYSTEM("symbolic links");
    TempDir elsewhere;
    fs::create_directories(settings.ffmpeg_dir);
    // Unpacking "bin/ffmpeg" through this link would write into a folder outside the FFmpeg
    // folder, so the entry must fail.
    fs::create_directory_symlink(elsewhere.path, settings.ffmpeg_dir / "bin");
    // The target does not exist. Opening the link for writing would create it, and the check that
    // `elsewhere` is empty would notice.
    fs::create_symlink(elsewhere.path / "target.txt", settings.ffmpeg_dir / "file-link");
    // The order matters: "file-link" is unpacked before "bin/ffmpeg" ends the run, so its outcome
    // can be checked after the exception.
    serve(ZipBuilder().file("file-link", "replaces the link").file("bin/ffmpeg", SCRIPT, 0100755).bytes());

    EXPECT_THROW(ffmpeg::ensure_ffmpeg(settings, ui, env), ffmpeg::Error);

    EXPECT_TRUE(tree(elsewhere.path).empty());
    // The link to a file was replaced by the file itself, not written through.
    EXPECT_FALSE(fs::is_symlink(settings.ffmpeg_dir / "file-link"));
    EXPECT_EQ(read_file(settings.ffmpeg_dir / "file-link"), "replaces the link");
    EXPECT_EQ(ui.calls, FAILED_UNPACK);
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A million bytes fill many 64-byte blocks, while the two inputs above fit into one each.
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    const auto digest = platform::sha256("abc");
    // Capitals count as the same digits, which the digest in the settings relies on.
    EXPECT_TRUE(platform::digest_equals_hex(digest, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    EXPECT_FALSE(platform::digest_equals_hex(digest, ""));
    // The eight digits are the right beginning of the digest, but a part does not count as a
    // match.
    EXPECT_FALSE(platform::digest_equals_hex(digest, "ba7816bf"));
}

}  // namespace
