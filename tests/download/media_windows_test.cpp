// One episode's download on Windows, from a loopback server into a folder that
// only UTF-16 can name. child_probe.exe stands in for ffmpeg (no Windows
// ffmpeg is at hand here): it records the arguments it received and copies
// its input into the output file, so the test sees exactly what reached the
// child through CreateProcessW and its pipe.

#include "download/media.h"
#include "download/conversions.h"
#include "download/job.h"
#include "download/part.h"
#include "platform/subprocess.h"
#include "results/pages.h"
#include "tests/platform/windows_helpers.h"
#include "tests/support/loopback_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace media = download;
using namespace windows_test;
using test_support::LoopbackServer;
using test_support::range_reply;
using testing::HasSubstr;

// What the stand-in wrote: the arguments after its own name, then the bytes it read.
struct FakeOutput {
    std::vector<std::string> args;
    std::string data;
};

FakeOutput read_fake_output(const fs::path& file) {
    const std::string bytes = read_file(file);
    FakeOutput out;
    const size_t line_end = bytes.find('\n');
    if (line_end == std::string::npos) return out;
    size_t pos = line_end + 1;
    for (int count = std::stoi(bytes.substr(0, line_end)); count > 0; --count) {
        const size_t end = bytes.find('\0', pos);
        if (end == std::string::npos) return {};
        out.args.push_back(bytes.substr(pos, end - pos));
        pos = end + 1;
    }
    out.data = bytes.substr(pos);
    return out;
}

// The value after `flag`, or "" when it is missing.
std::string after(const std::vector<std::string>& args, const std::string& flag) {
    const auto it = std::find(args.begin(), args.end(), flag);
    return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
}

std::vector<std::string> folder_listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(to_utf8(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

class WindowsMediaDownloader : public testing::Test {
protected:
    TempDir dir;
    const std::string title = "Folge 1: Grüße & „Zitate“ 😀 中文 \"quoted\" 100% a\\\"b end\\";

    media::Request request_for(const std::string& url, const std::string& name) {
        media::Request r;
        r.url = url;
        r.output = dir.path / from_utf8(name);
        r.format = "mp3";
        r.bitrate_kbps = "128";
        r.tags = {title, "Rock & Pop", "WDR 2", "2024-05-01"};
        r.ffmpeg = probe();
        return r;
    }
};

TEST_F(WindowsMediaDownloader, AStreamableSourceGoesThroughTheChildsInputPipe) {
    // An MPEG audio frame header first: ffmpeg can read it from its first byte.
    std::string source = "\xff\xfb\x90\x64";
    for (int i = 0; source.size() < 600000; ++i) source += static_cast<char>(i * 7 + i / 251);
    const std::string name = "Rock & Pop – " + kUnicodeName + " (2024-05-01).mp3";
    // The rest of the body waits until the stand-in has made its output, so
    // the conversion starts while the transfer still runs, however slowly
    // this machine starts threads and children.
    const fs::path made = media::PartNames::of(dir.path / from_utf8(name), platform::NameCase::folded).out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    LoopbackServer server([&](const std::string& raw) { return range_reply(raw, source, "audio/mpeg"); },
                          {.cut_after = 100000, .resume_when = [&] {
                               return fs::exists(made) || std::chrono::steady_clock::now() > deadline;
                           }});
    const media::Request r = request_for(server.url("/folge.mp3"), name);

    ASSERT_EQ(media::download(r), media::Outcome::converted);
    const FakeOutput out = read_fake_output(r.output);
    EXPECT_EQ(after(out.args, "-i"), "pipe:0");
    // Into a temporary file beside the final one, renamed afterwards.
    ASSERT_EQ(out.args.back().rfind("file:", 0), 0u) << out.args.back();
    EXPECT_EQ(from_utf8(out.args.back().substr(5)).parent_path(), dir.path);
    EXPECT_THAT(out.args, testing::Contains("title=" + title));
    EXPECT_THAT(out.args, testing::Contains("album=Rock & Pop"));
    EXPECT_TRUE(out.data == source) << out.data.size() << " of " << source.size() << " bytes arrived";
    // The temporary files are gone; only the final name is left.
    EXPECT_EQ(folder_listing(dir.path), std::vector<std::string>{name});
}

TEST_F(WindowsMediaDownloader, AnMp4IsConvertedFromTheWholeFileByItsUnicodePath) {
    std::string source = std::string("\0\0\0\x18" "ftypM4A ", 12);
    source.resize(200000, 'm');
    LoopbackServer server([&](const std::string& raw) { return range_reply(raw, source, "audio/mp4"); });
    const media::Request r = request_for(server.url("/folge.m4a"), kUnicodeName + ".mp3");

    ASSERT_EQ(media::download(r), media::Outcome::converted);
    const FakeOutput out = read_fake_output(r.output);
    const std::string input = after(out.args, "-i");
    ASSERT_EQ(input.rfind("file:", 0), 0u) << input;
    // The fetched file sat beside the final one, in the Unicode folder.
    EXPECT_EQ(from_utf8(input.substr(5)).parent_path(), dir.path);
    EXPECT_TRUE(out.data == source);
    EXPECT_EQ(folder_listing(dir.path), std::vector<std::string>{kUnicodeName + ".mp3"});
}

TEST_F(WindowsMediaDownloader, TheChildsErrorLineIsTheFailureAndNothingIsLeft) {
    const std::string source = "\xff\xfb\x90\x64" + std::string(50000, 'a');
    LoopbackServer server([&](const std::string& raw) { return range_reply(raw, source, "audio/mpeg"); });
    media::Request r = request_for(server.url("/folge.mp3"), "kaputt.mp3");
    r.tags.title = "FAIL";

    EXPECT_THAT([&] { media::download(r); },
                testing::ThrowsMessage<media::Error>(HasSubstr("Invalid data found when processing input")));
    EXPECT_TRUE(folder_listing(dir.path).empty());
}

// A record beside an empty hidden part, as a job cut off right after it
// began leaves them: Windows refuses to open such a file for writing the way
// the C library asks, and the download failed with "Keine Berechtigung".
// Beside them an empty file under the final name, which the rename replaces.
TEST_F(WindowsMediaDownloader, AnEmptyHiddenPartIsStartedOver) {
    // Not streamable, so no conversion runs beside the failing transfer: Wine
    // may never end a pipe write to a child killed while it still starts.
    std::string source = std::string("\0\0\0\x18" "ftypM4A ", 12);
    source.resize(90000, 'm');
    auto broken = std::make_shared<std::atomic<bool>>(true);
    LoopbackServer server([&, broken](const std::string& raw) {
        const std::string whole = test_support::serve_file(raw, {.bytes = source, .etag = "\"v1\""});
        if (!*broken) return whole;
        const size_t header = whole.find("\r\n\r\n") + 4;
        return whole.substr(0, whole.starts_with("HTTP/1.1 206") ? header : header + source.size() / 3);
    });
    media::Request r = request_for(server.url("/folge.mp3"), "leer.mp3");
    r.sleep = [](std::chrono::milliseconds) {};
    EXPECT_THROW(media::download(r), media::Error);
    const std::vector<std::string> left = folder_listing(dir.path);
    ASSERT_EQ(left.size(), 2u);
    const fs::path part = dir.path / from_utf8(left[1]);
    ASSERT_EQ(part.extension(), ".part");
    EXPECT_TRUE(GetFileAttributesW(part.c_str()) & FILE_ATTRIBUTE_HIDDEN);
    fs::remove(part);
    { std::ofstream(part, std::ios::binary); }
    ASSERT_TRUE(SetFileAttributesW(part.c_str(), FILE_ATTRIBUTE_HIDDEN));
    // And what a power cut leaves under the final name: replaced by the rename.
    { std::ofstream(r.output, std::ios::binary); }

    *broken = false;
    const size_t before = server.requests().size();
    ASSERT_EQ(media::download(r), media::Outcome::converted);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_FALSE(test_support::requested_range_start(requests.back()).has_value());
    EXPECT_TRUE(read_fake_output(r.output).data == source);
    EXPECT_EQ(folder_listing(dir.path), std::vector<std::string>{"leer.mp3"});
}

TEST_F(WindowsMediaDownloader, APartAnotherProcessHoldsIsNeitherTouchedNorFetched) {
    const std::string source = "ID3" + std::string(60000, 'a');
    LoopbackServer server([&](const std::string& raw) { return range_reply(raw, source, "audio/mpeg"); });
    media::Request r = request_for(server.url("/folge.mp3"), "gehalten.mp3");
    const fs::path part = download::PartNames::of(r.output, platform::NameCase::folded).part;
    fs::path held = part;
    held += ".held";
    {
        // Another window saves the episode: its part is open without write or delete sharing.
        platform::subprocess::Process other(probe(), {to_utf8(probe()), "hold", to_utf8(part), "60000"});
        for (int i = 0; i < 500 && !fs::exists(held); ++i) Sleep(20);
        ASSERT_TRUE(fs::exists(held));
        EXPECT_THAT([&] { media::download(r); },
                    testing::ThrowsMessage<media::Error>(HasSubstr("Ein anderes Sendefang-Fenster speichert diese Folge")));
        EXPECT_TRUE(server.requests().empty());
        EXPECT_TRUE(fs::exists(part));
        other.kill();
        other.wait();
    }
    // Its end lets go of the part.
    fs::remove(held);
    ASSERT_EQ(media::download(r), media::Outcome::converted);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(folder_listing(dir.path), std::vector<std::string>{"gehalten.mp3"});
}

// Two titles that differ only in letter case name one file on Windows: the
// second episode is saved as "… (2)", and neither replaces the other.
TEST_F(WindowsMediaDownloader, TitlesThatDifferOnlyInCaseAreTwoFiles) {
    auto source = [](char fill) {
        std::string bytes = std::string("\0\0\0\x18" "ftypM4A ", 12);
        bytes.resize(150000, fill);
        return bytes;
    };
    const std::string first = source('a'), second = source('b');
    LoopbackServer server([&](const std::string& raw) {
        return range_reply(raw, raw.starts_with("GET /zwei") ? second : first, "audio/mp4");
    });
    class Sink : public download::JobSink {
    public:
        std::vector<std::string> marks;
        void status(const std::string&, std::optional<double>) override {}
        void mark(long row, download::EpisodeState state) override {
            if (state != download::EpisodeState::loading && state != download::EpisodeState::converting)
                marks.push_back(std::to_string(row) + " " + results::mark_text(state));
        }
        void box(const std::string& message, const std::string&, download::BoxIcon) override { marks.push_back(message); }
        void done(std::size_t, const std::string&) override {}
    } sink;
    auto episode = [](const std::string& title, const std::string& url) {
        catalogue::Episode e;
        e.title = title;
        e.show = "Sendung";
        e.publish_date = "2024-05-01";
        e.url = url;
        return e;
    };
    const fs::path program = probe();
    const download::Downloader real = [&](const media::Request& r, download::Conversions& c, const download::Done& done) {
        media::Request request = r;
        request.ffmpeg = program;
        download::download(request, c, done);
    };
    // The folder is asked how it compares names, and both conversions run side by side.
    download::run_job({{0, episode("Der Tag", server.url("/eins.m4a"))}, {1, episode("Der TAG", server.url("/zwei.m4a"))}},
                      {to_utf8(dir.path), "mp3", "128"}, real, sink, 2);
    std::sort(sink.marks.begin(), sink.marks.end());
    EXPECT_EQ(sink.marks, (std::vector<std::string>{"0 ✓ Fertig", "1 ✓ Fertig"}));
    EXPECT_EQ(folder_listing(dir.path),
              (std::vector<std::string>{"Sendung - Der TAG (2024-05-01) (2).mp3", "Sendung - Der Tag (2024-05-01).mp3"}));
    EXPECT_TRUE(read_fake_output(dir.path / "Sendung - Der Tag (2024-05-01).mp3").data == first);
    EXPECT_TRUE(read_fake_output(dir.path / "Sendung - Der TAG (2024-05-01) (2).mp3").data == second);
}

}  // namespace
