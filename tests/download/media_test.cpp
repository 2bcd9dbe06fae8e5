// One episode fetched from loopback servers and converted by the real ffmpeg.
#include "download/media.h"

#include "download/conversions.h"
#include "download/fetch.h"
#include "download/job.h"
#include "download/part.h"
#include "platform/https_client.h"
#include "platform/locked_file.h"
#include "platform/executable_lookup.h"
#include "results/pages.h"
#include "text/path.h"

#include "tests/platform/small_disk.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/loopback_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Every fsync of this process, to see that the converted file reached the
// disk before its rename: which file, how large, under which name.
struct Synced {
    ino_t inode;
    off_t size;
    std::string name;
};
std::mutex synced_mutex;
std::vector<Synced> synced;

extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        char target[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        const std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
        std::lock_guard lock(synced_mutex);
        synced.push_back({st.st_ino, st.st_size, std::filesystem::path(path).filename().string()});
    }
    return real(fd);
}

namespace {

namespace fs = std::filesystem;
namespace media = download;
using test_support::http_reply;
using test_support::LoopbackServer;
using test_support::range_reply;
using testing::HasSubstr;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a program (no shell) and returns its standard output; fails the test
// when it exits with another code than 0.
std::string run_output(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ADD_FAILURE() << args[0] << " failed for " << args.back();
    return text;
}

void make_audio(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    run_output(all);
}

// Test audio, each made once on first use: a tone with some noise (so every
// encoder has to spend its bit rate), with tags and a cover picture like a
// real episode.
class Sources {
public:
    const double seconds = 8;

    Sources() {
        std::string pattern = (fs::temp_directory_path() / "media-sources-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
    }
    ~Sources() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // 8 s, 192 kbit/s, ID3 tags and a PNG cover.
    const std::string& mp3() const {
        return make(mp3_once_, mp3_, "source.mp3", [&](const fs::path& out) {
            const std::string cover = (dir_ / "cover.png").string();
            make_audio({"-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", cover});
            tone(8, out,
                 {"-i", cover, "-filter_complex", kMix, "-map", "[a]", "-map", "2", "-c:a", "libmp3lame", "-b:a", "192k",
                  "-c:v", "png", "-disposition:v", "attached_pic", "-id3v2_version", "3", "-metadata", "title=Quelle"});
        });
    }
    fs::path mp3_path() const {
        mp3();
        return dir_ / "source.mp3";
    }
    // 20 s, 192 kbit/s.
    const std::string& long_mp3() const {
        return make(long_once_, long_, "long.mp3", [&](const fs::path& out) {
            tone(20, out, {"-filter_complex", kMix, "-map", "[a]", "-c:a", "libmp3lame", "-b:a", "192k"});
        });
    }
    // 8 s of AAC in MP4, index at the end.
    const std::string& m4a() const {
        return make(m4a_once_, m4a_, "source.m4a", [&](const fs::path& out) {
            tone(8, out, {"-filter_complex", kMix, "-map", "[a]", "-c:a", "aac", "-b:a", "128k", "-f", "mp4"});
        });
    }

private:
    static constexpr const char* kMix = "[0][1]amix=inputs=2,aformat=channel_layouts=stereo:sample_rates=44100[a]";

    static void tone(int s, const fs::path& out, std::vector<std::string> extra) {
        std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=f=440:d=" + std::to_string(s), "-f", "lavfi",
                                         "-i", "anoisesrc=d=" + std::to_string(s) + ":a=0.05"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out.string());
        make_audio(args);
    }

    // Server threads ask too, hence call_once.
    const std::string& make(std::once_flag& once, std::string& bytes, const char* name,
                            const std::function<void(const fs::path&)>& build) const {
        std::call_once(once, [&] {
            build(dir_ / name);
            bytes = read_file(dir_ / name);
        });
        return bytes;
    }

    fs::path dir_;
    mutable std::once_flag mp3_once_, long_once_, m4a_once_;
    mutable std::string mp3_, long_, m4a_;
};

const Sources& sources() {
    static Sources s;
    return s;
}

// The ffmpeg the program would have resolved at start.
const fs::path& system_ffmpeg() {
    static const fs::path path = fs::absolute(platform::find_executable("ffmpeg").value_or("ffmpeg"));
    return path;
}

nlohmann::json probe(const fs::path& file) {
    return nlohmann::json::parse(run_output({"ffprobe", "-v", "error", "-show_entries",
                                             "format=format_name,duration,bit_rate:format_tags:stream=codec_type,"
                                             "codec_name,bit_rate:stream_tags",
                                             "-of", "json", file.string()}));
}

double number(const nlohmann::json& value) { return std::stod(value.get<std::string>()); }

// Tags by lower-case key, from the container or, for Ogg, the stream.
std::map<std::string, std::string> tags_of(const nlohmann::json& info) {
    std::map<std::string, std::string> tags;
    auto take = [&](const nlohmann::json& object) {
        if (!object.contains("tags")) return;
        for (const auto& [key, value] : object["tags"].items()) {
            std::string k = key;
            for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            tags[k] = value.get<std::string>();
        }
    };
    take(info["format"]);
    for (const auto& s : info["streams"]) take(s);
    return tags;
}

// https_proxy names a loopback CONNECT proxy for as long as this lives.
struct ConnectProxyEnv {
    test_support::ConnectProxy proxy;
    test_support::ScopedEnv env;
    ConnectProxyEnv() {
        env.set("https_proxy", proxy.url());
        env.unset("no_proxy");
        env.unset("NO_PROXY");
    }
};

class MediaDownloader : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "media-test-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Every name in the folder, hidden ones included.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }

    media::Request request_for(const std::string& url, const std::string& name, const std::string& format = "mp3",
                               const std::string& kbps = "128") {
        media::Request r;
        r.url = url;
        r.output = dir / name;
        r.format = format;
        r.bitrate_kbps = kbps;
        r.ffmpeg = system_ffmpeg();
        r.tags = {"Folge 1: Grüße & „Zitate“", "Rock & Pop", "WDR 2", "2024-05-01"};
        r.progress = [this](const media::Progress& p) {
            std::lock_guard lock(progress_mutex);
            reports.push_back(p);
        };
        // The waits between attempts are recorded, not slept.
        r.sleep = [this](std::chrono::milliseconds d) { slept += d; };
        return r;
    }

    // The waits announced on the status line, each by its first report.
    std::vector<std::chrono::milliseconds> announced_waits() const {
        std::vector<std::chrono::milliseconds> waits;
        for (size_t i = 0; i < reports.size(); ++i) {
            if (reports[i].stage != media::Stage::waiting) continue;
            const bool goes_on = i > 0 && reports[i - 1].stage == media::Stage::waiting &&
                                 reports[i - 1].retry_in > reports[i].retry_in;
            if (!goes_on) waits.push_back(reports[i].retry_in);
        }
        return waits;
    }

    void expect_duration(const fs::path& file, double seconds) {
        const auto info = probe(file);
        EXPECT_NEAR(number(info["format"]["duration"]), seconds, 0.2) << file;
    }

    fs::path dir;
    std::mutex progress_mutex;
    std::vector<media::Progress> reports;
    std::chrono::milliseconds slept{0};
};

using std::chrono::milliseconds;
using std::chrono::seconds;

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

TEST_F(MediaDownloader, AnHttpErrorNamesTheStatusAndLeavesNothing) {
    LoopbackServer server(http_reply(404, "Not Found", "<html>gone</html>", "text/html"));
    EXPECT_THAT([&] { media::download(request_for(server.url("/gone.mp3"), "gone.mp3")); },
                testing::ThrowsMessage<media::Error>(HasSubstr("404")));
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(server.requests().size(), 1u);
    for (const auto& p : reports) EXPECT_NE(p.stage, media::Stage::finished);
}

TEST_F(MediaDownloader, ACutTransferIsResumed) {
    const std::string& mp3 = sources().mp3();
    const size_t half = mp3.size() / 2;
    // Its tag confirms that the rest belongs to the bytes before.
    const test_support::ServedFile file{.bytes = mp3, .etag = "\"v1\""};
    const std::string whole = test_support::serve_file("GET / HTTP/1.1\r\n\r\n", file);
    const size_t header = whole.size() - mp3.size();
    // The first reply announces the whole length and breaks off half way.
    auto cut_first = [&](bool honour_range) {
        return [&, honour_range, n = std::make_shared<std::atomic<int>>(0)](const std::string& raw) {
            if ((*n)++ == 0) return whole.substr(0, header + half);
            test_support::ServedFile served = file;
            served.honour_range = honour_range;
            return test_support::serve_file(raw, served);
        };
    };
    struct Case {
        std::string what;
        LoopbackServer::Handler handler;
        test_support::ServerOptions options;
    };
    Case cases[] = {
        {"the server sends the rest", cut_first(true), {}},
        {"the server sends everything again", cut_first(false), {}},
        {"the server stalls half way",
         [&](const std::string& raw) { return test_support::serve_file(raw, file); },
         {.cut_after = header + half, .hold_after_cut = true, .cut_first = 1}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        reports.clear();
        LoopbackServer server(c.handler, c.options);
        media::Request r = request_for(server.url("/e.mp3"), "resumed.mp3");
        r.stall_timeout = std::chrono::milliseconds(500);
        EXPECT_EQ(media::download(r), media::Outcome::converted);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_THAT(requests[0], testing::Not(HasSubstr("Range:")));
        EXPECT_THAT(requests[1], HasSubstr("\r\nRange: bytes=" + std::to_string(half) + "-\r\n"));
        EXPECT_THAT(requests[1], HasSubstr("\r\nIf-Range: \"v1\"\r\n"));
        expect_duration(dir / "resumed.mp3", sources().seconds);
        EXPECT_EQ(entries(), std::set<std::string>{"resumed.mp3"});
        EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](const auto& p) { return p.stage == media::Stage::finished; }), 1);
        fs::remove(dir / "resumed.mp3");
    }
}

// Two versions of one file of the same size in bytes: 8 s at 128 kbit/s and
// 16 s at 64 kbit/s, the smaller padded with zeros (which decoders pass over).
const std::pair<std::string, std::string>& two_versions() {
    static const std::pair<std::string, std::string> versions = [] {
        test_support::TempDir folder;
        const fs::path a = folder.path / "a.mp3", b = folder.path / "b.mp3";
        make_audio({"-f", "lavfi", "-i", "sine=f=440:d=8", "-c:a", "libmp3lame", "-b:a", "128k", a.string()});
        make_audio({"-f", "lavfi", "-i", "sine=f=880:d=16", "-c:a", "libmp3lame", "-b:a", "64k", b.string()});
        std::string first = read_file(a), second = read_file(b);
        const size_t size = std::max(first.size(), second.size());
        first.resize(size, '\0');
        second.resize(size, '\0');
        return std::make_pair(first, second);
    }();
    return versions;
}

// The first reply of `first` breaks off half way; every later request gets `then`.
LoopbackServer::Handler cut_half_way(test_support::ServedFile first, test_support::ServedFile then) {
    return [first, then, n = std::make_shared<std::atomic<int>>(0)](const std::string& raw) {
        if ((*n)++ > 0) return test_support::serve_file(raw, then);
        const std::string whole = test_support::serve_file(raw, first);
        return whole.substr(0, whole.find("\r\n\r\n") + 4 + first.bytes.size() / 2);
    };
}

TEST_F(MediaDownloader, ACutWithoutAValidatorStartsOverInsteadOfJoiningTwoVersions) {
    const auto& [v1, v2] = two_versions();
    ASSERT_EQ(v1.size(), v2.size());
    // The file is replaced while the first reply is under way, which then
    // breaks off; nothing the server sends tells the versions apart.
    LoopbackServer server(cut_half_way({.bytes = v1}, {.bytes = v2}));
    EXPECT_EQ(media::download(request_for(server.url("/e.mp3"), "e.mp3")), media::Outcome::converted);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(test_support::requested_range_start(requests[1]).has_value());
    // All of the second version, not its second half behind the first one's first.
    expect_duration(dir / "e.mp3", 16);
    EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
}

// Without Content-Length or chunks the end of a reply is the end of the
// connection, and a cut looks the same: only the audio's length tells.
TEST_F(MediaDownloader, AReplyWithoutALengthIsWholeOnlyWhenItsAudioIs) {
    using test_support::ServedFile;
    const std::string& mp3 = sources().long_mp3();  // 20 s
    const size_t half = mp3.size() / 2;
    const std::string date = "Wed, 01 May 2024 06:00:00 GMT";
    const struct {
        const char* what;
        ServedFile file;
        const char* if_range;  // of the second request; nullptr: it asks for the whole
    } cases[] = {
        {"no validators: started over", {.bytes = mp3, .unsized = true}, nullptr},
        {"a strong tag: the rest", {.bytes = mp3, .etag = "\"v1\"", .unsized = true}, "\"v1\""},
        {"a date: the rest", {.bytes = mp3, .last_modified = date, .unsized = true}, date.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackServer server(cut_half_way(c.file, c.file));
        media::Request r = request_for(server.url("/e.mp3"), "e.mp3");
        r.duration_seconds = 20;
        EXPECT_EQ(media::download(r), media::Outcome::converted);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(test_support::requested_range_start(requests[1]),
                  c.if_range ? std::optional<size_t>(half) : std::nullopt);
        EXPECT_EQ(test_support::request_header(requests[1], "If-Range"),
                  c.if_range ? std::optional<std::string>(c.if_range) : std::nullopt);
        expect_duration(dir / "e.mp3", 20);
        EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
        fs::remove(dir / "e.mp3");
    }

    // A server that ends at the same byte every time is given up like one
    // that keeps breaking off, and the half never becomes the file.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nConnection: close\r\n\r\n";
    LoopbackServer halves(head + mp3.substr(0, half));
    media::Request r = request_for(halves.url("/e.mp3"), "e.mp3");
    r.duration_seconds = 20;
    EXPECT_THAT([&] { media::download(r); },
                testing::ThrowsMessage<media::Error>(testing::StartsWith(
                    "Die Verbindung zum Server brach immer wieder ab (Übertragung unvollständig: 0:10 von 0:20 "
                    "angekommen, ohne Längenangabe des Servers)")));
    EXPECT_EQ(halves.requests().size(), 6u);
    EXPECT_FALSE(fs::exists(dir / "e.mp3"));

    // With no length in the record there is nothing to measure by: taken as it came.
    r.duration_seconds = 0;
    EXPECT_EQ(media::download(r), media::Outcome::converted);
    EXPECT_EQ(halves.requests().size(), 7u);
}

// What an earlier version saved of a cut reply: the episode's address in
// its tags, but half of its length.
void save_cut_file(const std::string& audio, double seconds, const std::string& url, const fs::path& out) {
    test_support::TempDir folder;
    std::ofstream(folder.path / "whole.mp3", std::ios::binary) << audio;
    make_audio({"-i", (folder.path / "whole.mp3").string(), "-t", std::to_string(seconds), "-map", "0:a", "-c",
                "copy", "-metadata", "comment=" + url, out.string()});
}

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

// A server whose replies break off at a fixed byte of the resource (a third
// of it unless told) while `broken` is set, so that attempts after the first
// bring nothing new; what it serves can change between jobs, and ranged
// requests can get a reply of their own.
class FlakyServer {
public:
    explicit FlakyServer(test_support::ServedFile file, test_support::ServerOptions options = {})
        : file_(std::move(file)),
          server_([this](const std::string& raw) { return reply(raw); }, std::move(options)) {}

    void set_broken(bool broken, std::optional<size_t> cut_at = std::nullopt) {
        std::lock_guard lock(mutex_);
        broken_ = broken;
        cut_at_ = cut_at;
    }
    void serve(test_support::ServedFile file, std::string ranged_reply = {}) {
        std::lock_guard lock(mutex_);
        file_ = std::move(file);
        ranged_reply_ = std::move(ranged_reply);
    }
    LoopbackServer& server() { return server_; }

private:
    std::string reply(const std::string& raw) {
        std::lock_guard lock(mutex_);
        const auto from = test_support::requested_range_start(raw);
        if (from && !ranged_reply_.empty()) return ranged_reply_;
        const std::string whole = test_support::serve_file(raw, file_);
        if (!broken_) return whole;
        const size_t header = whole.find("\r\n\r\n") + 4;
        const size_t start = whole.starts_with("HTTP/1.1 206") ? from.value_or(0) : 0;
        const size_t cut = cut_at_.value_or(file_.bytes.size() / 3);
        return whole.substr(0, header + (cut > start ? std::min(cut - start, whole.size() - header) : 0));
    }

    std::mutex mutex_;
    test_support::ServedFile file_;
    std::string ranged_reply_;
    bool broken_ = false;
    std::optional<size_t> cut_at_;
    LoopbackServer server_;  // last: its threads stop before the rest goes
};

// A first job that breaks off half way: its part and record stay.
download::PartNames broken_job(FlakyServer& flaky, const media::Request& request) {
    flaky.set_broken(true);
    EXPECT_THROW(media::download(request), media::Error);
    return download::PartNames::of(request.output, platform::NameCase::exact);
}

TEST_F(MediaDownloader, ATransferThatKeepsBreakingKeepsItsPartAndTheNextJobGoesOn) {
    const std::string& mp3 = sources().mp3();
    FlakyServer flaky({.bytes = mp3, .etag = "\"v1\""});
    flaky.set_broken(true);
    const media::Request r = request_for(flaky.server().url("/e.mp3"), "e.mp3");
    const size_t kept = mp3.size() / 3;
    EXPECT_THAT([&] { media::download(r); },
                testing::ThrowsMessage<media::Error>(testing::AllOf(
                    testing::StartsWith("Die Verbindung zum Server brach immer wieder ab ("),
                    HasSubstr("Was bisher ankam (33 %), bleibt erhalten; der nächste Download macht dort weiter."))));
    // The first attempt brought a third, the five after it nothing.
    EXPECT_EQ(flaky.server().requests().size(), 6u);
    EXPECT_EQ(announced_waits(), (std::vector<milliseconds>{seconds(1), seconds(1), seconds(2), seconds(4), seconds(8)}));
    EXPECT_EQ(slept, seconds(16));
    for (const auto& p : reports) EXPECT_NE(p.stage, media::Stage::finished);
    // Nothing under the final name: a hidden part and what is known of it.
    const std::set<std::string> left = entries();
    ASSERT_EQ(left.size(), 2u);
    for (const std::string& name : left) EXPECT_EQ(name.front(), '.') << name;

    flaky.set_broken(false);
    reports.clear();
    EXPECT_EQ(media::download(r), media::Outcome::converted);
    const auto requests = flaky.server().requests();
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_THAT(requests[6], HasSubstr("\r\nRange: bytes=" + std::to_string(kept) + "-\r\n"));
    EXPECT_THAT(requests[6], HasSubstr("\r\nIf-Range: \"v1\"\r\n"));
    EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
    expect_duration(dir / "e.mp3", sources().seconds);
    // The progress goes on from the part, not from nothing.
    ASSERT_FALSE(reports.empty());
    EXPECT_GE(reports.front().bytes, kept);
    EXPECT_EQ(reports.front().total, std::optional<std::uint64_t>(mp3.size()));
}

// Only attempts without new bytes count: a line that breaks every few
// seconds still brings the whole episode.
TEST_F(MediaDownloader, AttemptsThatBringBytesDoNotCountAgainstTheLimit) {
    const std::string& mp3 = sources().mp3();
    const size_t piece = mp3.size() / 9 + 1;
    LoopbackServer server([&](const std::string& raw) {
        const std::string whole = test_support::serve_file(raw, {.bytes = mp3, .etag = "\"v1\""});
        return whole.substr(0, std::min(whole.size(), whole.find("\r\n\r\n") + 4 + piece));
    });
    EXPECT_EQ(media::download(request_for(server.url("/e.mp3"), "e.mp3")), media::Outcome::converted);
    EXPECT_EQ(server.requests().size(), 9u);
    EXPECT_EQ(announced_waits(), std::vector<milliseconds>(8, seconds(1)));
    expect_duration(dir / "e.mp3", sources().seconds);
}

// A reply that breaks off half way, then `answer` for the next request, then the rest.
LoopbackServer::Handler busy_after_half(const std::string& mp3, std::string answer) {
    return [&mp3, answer, n = std::make_shared<std::atomic<int>>(0)](const std::string& raw) {
        const int call = (*n)++;
        const std::string whole = test_support::serve_file(raw, {.bytes = mp3, .etag = "\"v1\""});
        if (call == 0) return whole.substr(0, whole.find("\r\n\r\n") + 4 + mp3.size() / 2);
        if (call == 1) return answer;
        return whole;
    };
}

std::string status_reply(const std::string& status, const std::string& extra = {}) {
    return "HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST_F(MediaDownloader, ABusyServerKeepsThePartAndIsAskedAgainLater) {
    const std::string& mp3 = sources().mp3();
    const size_t half = mp3.size() / 2;
    const struct {
        const char* what;
        std::string answer;
        milliseconds wait;
        long status;
    } cases[] = {
        {"503, Retry-After in seconds", status_reply("503 Service Unavailable", "Retry-After: 7\r\n"), seconds(7), 503},
        {"429, Retry-After as a date", status_reply("429 Too Many Requests",
                                                    "Date: Wed, 01 May 2024 06:00:00 GMT\r\n"
                                                    "Retry-After: Wed, 01 May 2024 06:00:30 GMT\r\n"),
         seconds(30), 429},
        {"503, Retry-After beyond the cap", status_reply("503 Service Unavailable", "Retry-After: 86400\r\n"),
         seconds(120), 503},
        {"500, no Retry-After", status_reply("500 Internal Server Error"), seconds(1), 500},
        {"408", status_reply("408 Request Timeout"), seconds(1), 408},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reports.clear();
        slept = milliseconds(0);
        LoopbackServer server(busy_after_half(mp3, c.answer));
        EXPECT_EQ(media::download(request_for(server.url("/e.mp3"), "e.mp3")), media::Outcome::converted);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        for (size_t i : {1, 2}) {
            EXPECT_THAT(requests[i], HasSubstr("\r\nRange: bytes=" + std::to_string(half) + "-\r\n"));
            EXPECT_THAT(requests[i], HasSubstr("\r\nIf-Range: \"v1\"\r\n"));
        }
        // A second after the cut, then what the server asked for.
        EXPECT_EQ(announced_waits(), (std::vector<milliseconds>{seconds(1), c.wait}));
        EXPECT_EQ(slept, seconds(1) + c.wait);
        const auto busy = std::find_if(reports.begin(), reports.end(),
                                       [](const media::Progress& p) { return p.http_status != 0; });
        ASSERT_NE(busy, reports.end());
        EXPECT_EQ(busy->http_status, c.status);
        EXPECT_EQ(busy->bytes, half);
        // Counted down a second at a time; once over, the line no longer shows the wait.
        for (size_t i = 0; i < reports.size(); ++i) {
            if (reports[i].stage != media::Stage::waiting) continue;
            ASSERT_LT(i + 1, reports.size());
            const media::Progress& next = reports[i + 1];
            if (reports[i].retry_in > seconds(1)) {
                EXPECT_EQ(next.stage, media::Stage::waiting);
                EXPECT_EQ(next.retry_in, reports[i].retry_in - seconds(1));
            } else {
                EXPECT_EQ(next.stage, media::Stage::downloading);
                EXPECT_GT(next.quiet, milliseconds(0)) << "the wait is over, yet no byte came";
            }
        }
        EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
        expect_duration(dir / "e.mp3", sources().seconds);
        fs::remove(dir / "e.mp3");
    }
}

TEST_F(MediaDownloader, AnErrorOnAResumeDiscardsThePartOnlyWhenTheResourceIsGone) {
    const std::string& mp3 = sources().mp3();
    const size_t half = mp3.size() / 2;
    const std::string kept_note = "Was bisher ankam (50 %), bleibt erhalten; der nächste Download macht dort weiter.";
    const struct {
        const char* what;
        std::string answer;
        std::string text;
        size_t requests;  // of the failed job
        bool kept;
    } cases[] = {
        {"busy for good", status_reply("503 Service Unavailable"),
         "Der Server ist überlastet oder gestört (HTTP 503: Service Unavailable). " + kept_note, 6, true},
        {"forbidden", status_reply("403 Forbidden"),
         "Der Server verweigert den Zugriff auf die Datei (HTTP 403: Forbidden). " + kept_note, 2, true},
        {"not found", status_reply("404 Not Found"), "Die Datei gibt es auf dem Server nicht mehr (HTTP 404: Not Found)",
         2, false},
        {"gone", status_reply("410 Gone"), "Die Datei gibt es auf dem Server nicht mehr (HTTP 410: Gone)", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto failing = std::make_shared<std::atomic<bool>>(true);
        LoopbackServer server([&, calls, failing](const std::string& raw) {
            const std::string whole = test_support::serve_file(raw, {.bytes = mp3, .etag = "\"v1\""});
            if ((*calls)++ == 0) return whole.substr(0, whole.find("\r\n\r\n") + 4 + half);
            return *failing ? c.answer : whole;
        });
        const media::Request r = request_for(server.url("/e.mp3"), "e.mp3");
        EXPECT_THAT([&] { media::download(r); }, testing::ThrowsMessage<media::Error>(testing::StrEq(c.text)));
        EXPECT_EQ(server.requests().size(), c.requests);
        EXPECT_EQ(entries().size(), c.kept ? 2u : 0u);

        *failing = false;
        EXPECT_EQ(media::download(r), media::Outcome::converted);
        EXPECT_EQ(test_support::requested_range_start(server.requests().back()),
                  c.kept ? std::optional<size_t>(half) : std::nullopt);
        expect_duration(dir / "e.mp3", sources().seconds);
        fs::remove(dir / "e.mp3");
    }
}

TEST_F(MediaDownloader, APartGoesOnOnlyWhileTheServerHasTheSameResource) {
    using test_support::ServedFile;
    const std::string& mp3 = sources().mp3();
    const std::string& long_mp3 = sources().long_mp3();
    const std::string date = "Wed, 01 May 2024 06:00:00 GMT";
    struct Case {
        const char* what;
        ServedFile before;
        ServedFile after;
        const char* path_after;
        size_t requests;          // of the second job
        const char* if_range;     // its first request's If-Range; nullptr: none
        bool ranged;              // its first request asks for the rest
        double seconds;
        std::string ranged_reply{};   // what a ranged request gets instead, if set
        std::optional<size_t> cut{};  // where the first job breaks off, unless a third
    };
    const Case cases[] = {
        {"same entity tag", {.bytes = mp3, .etag = "\"v1\""}, {.bytes = mp3, .etag = "\"v1\""}, "/e.mp3", 1,
         "\"v1\"", true, sources().seconds},
        {"same date", {.bytes = mp3, .last_modified = date}, {.bytes = mp3, .last_modified = date}, "/e.mp3", 1,
         date.c_str(), true, sources().seconds},
        // Nothing could confirm that the rest belongs to the same resource.
        {"a weak tag alone starts over", {.bytes = mp3, .etag = "W/\"v1\""}, {.bytes = mp3, .etag = "W/\"v1\""},
         "/e.mp3", 1, nullptr, false, sources().seconds},
        {"no validators start over", {.bytes = mp3}, {.bytes = long_mp3}, "/e.mp3", 1, nullptr, false, 20},
        // A first reply without a length keeps its tag, so the rest is asked for under it.
        {"a first reply without a length, the same resource", {.bytes = mp3, .etag = "\"v1\"", .chunked = true},
         {.bytes = mp3, .etag = "\"v1\""}, "/e.mp3", 1, "\"v1\"", true, sources().seconds},
        {"a first reply without a length, then another resource", {.bytes = mp3, .etag = "\"v1\"", .chunked = true},
         {.bytes = long_mp3, .etag = "\"v2\""}, "/e.mp3", 1, "\"v1\"", true, 20},
        // A proxy that drops Range: the part's bytes are the first of the whole.
        {"a 200 under the same strong tag", {.bytes = mp3, .etag = "\"v1\""},
         {.bytes = mp3, .etag = "\"v1\"", .honour_range = false}, "/e.mp3", 1, "\"v1\"", true, sources().seconds},
        {"new tag, the server sends the whole", {.bytes = mp3, .etag = "\"v1\""},
         {.bytes = long_mp3, .etag = "\"v2\""}, "/e.mp3", 1, "\"v1\"", true, 20},
        {"new tag, If-Range ignored", {.bytes = mp3, .etag = "\"v1\""},
         {.bytes = long_mp3, .etag = "\"v2\"", .honour_if_range = false}, "/e.mp3", 2, "\"v1\"", true, 20},
        {"new tag, same length, If-Range ignored", {.bytes = mp3, .etag = "\"v1\""},
         {.bytes = mp3, .etag = "\"v2\"", .honour_if_range = false}, "/e.mp3", 2, "\"v1\"", true, sources().seconds},
        // Without its tag, the reply cannot show it continues the resource the part holds.
        {"a 206 without the strong tag the part had", {.bytes = mp3, .etag = "\"v1\""},
         {.bytes = mp3, .honour_if_range = false}, "/e.mp3", 2, "\"v1\"", true, sources().seconds},
        // The part holds two thirds of the long one; the short one under the same tag ends before.
        {"416, the resource now shorter than the part", {.bytes = long_mp3, .etag = "\"v1\""},
         {.bytes = mp3, .etag = "\"v1\""}, "/e.mp3", 2, "\"v1\"", true, sources().seconds, {}, long_mp3.size() * 2 / 3},
        {"416 without a length", {.bytes = mp3, .etag = "\"v1\""}, {.bytes = mp3, .etag = "\"v1\""}, "/e.mp3", 2,
         "\"v1\"", true, sources().seconds, status_reply("416 Range Not Satisfiable")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        FlakyServer flaky(c.before);
        flaky.set_broken(true, c.cut);
        EXPECT_THROW(media::download(request_for(flaky.server().url("/e.mp3"), "e.mp3")), media::Error);
        ASSERT_EQ(entries().size(), 2u);

        flaky.serve(c.after, c.ranged_reply);
        flaky.set_broken(false);
        const size_t before = flaky.server().requests().size();
        EXPECT_EQ(media::download(request_for(flaky.server().url(c.path_after), "e.mp3")), media::Outcome::converted);
        const auto requests = flaky.server().requests();
        ASSERT_EQ(requests.size() - before, c.requests);
        const std::string& first = requests[before];
        EXPECT_EQ(test_support::requested_range_start(first).has_value(), c.ranged);
        EXPECT_EQ(test_support::request_header(first, "If-Range"),
                  c.if_range ? std::optional<std::string>(c.if_range) : std::nullopt);
        if (c.requests == 2) {
            EXPECT_FALSE(test_support::requested_range_start(requests[before + 1]).has_value());
        }
        EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
        expect_duration(dir / "e.mp3", c.seconds);
    }
}

// Through a CONNECT proxy libcurl reports the proxy's "200 Connection
// established" too; taken for the server's reply, it threw away the part
// (or, without a total length, saved only the tail).
TEST_F(MediaDownloader, ACutTransferIsResumedThroughAProxy) {
    test_support::TestPki pki;
    const std::string& mp3 = sources().mp3();
    const size_t half = mp3.size() / 2;
    for (const bool total_known : {true, false}) {
        SCOPED_TRACE(total_known ? "with the total length" : "without a total length");
        auto calls = std::make_shared<std::atomic<int>>(0);
        LoopbackServer server(
            [&, calls](const std::string& raw) {
                const std::string reply =
                    test_support::serve_file(raw, {.bytes = mp3, .etag = "\"v1\"", .total_known = total_known});
                if ((*calls)++ > 0) return reply;
                return reply.substr(0, reply.find("\r\n\r\n") + 4 + half);  // breaks off half way
            },
            {.tls = pki.server()});
        ConnectProxyEnv proxy;
        media::Request r = request_for(server.url("/e.mp3"), "e.mp3");
        r.ca_file = pki.ca_file();
        EXPECT_EQ(media::download(r), media::Outcome::converted);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_THAT(requests[1], HasSubstr("\r\nRange: bytes=" + std::to_string(half) + "-\r\n"));
        EXPECT_EQ(proxy.proxy.tunnels().size(), 2u);
        expect_duration(dir / "e.mp3", sources().seconds);
        fs::remove(dir / "e.mp3");
    }
}

TEST_F(MediaDownloader, LeftoversNoJobTakesUpGoAndNeverBecomeTheFile) {
    LoopbackServer server([](const std::string& raw) { return range_reply(raw, sources().mp3(), "audio/mpeg"); });
    auto record = [&](const std::string& stem, const std::string& file) {
        std::ofstream(dir / (stem + ".part")) << "bytes";
        std::ofstream(dir / (stem + ".info")) << "sendefang-part 1\nurl http://127.0.0.1/x.mp3\nlength 100\netag \"a\"\n"
                                                 "last-modified \nfile " << file << "\n";
    };
    const auto month_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 31);
    // A conversion cut off before it got its name, a part nothing is known of.
    std::ofstream(dir / ".sendefang-0123456789abcdef.out") << "half a conversion";
    std::ofstream(dir / ".sendefang-fedcba9876543210.part") << "bytes of unknown origin";
    // A part whose file is there by now, and one nobody touched for a month.
    record(".sendefang-1111111111111111", "fertig.mp3");
    std::ofstream(dir / "fertig.mp3") << "audio";
    record(".sendefang-2222222222222222", "alt.mp3");
    for (const char* ext : {".part", ".info"}) fs::last_write_time(dir / (".sendefang-2222222222222222" + std::string(ext)), month_ago);
    // Parts a later job goes on with: their file is missing, or empty.
    record(".sendefang-3333333333333333", "offen.mp3");
    record(".sendefang-4444444444444444", "leer.mp3");
    std::ofstream(dir / "leer.mp3").close();
    // Names of someone else's.
    const std::set<std::string> foreign = {".hidden", ".sendefang-0123456789ABCDEF.part",
                                           ".sendefang-0123.part", ".sendefang-0123456789abcdef.part.bak",
                                           ".sendefang-0123456789abcdef.txt", "sendefang-0123456789abcdef.part"};
    for (const std::string& name : foreign) std::ofstream(dir / name) << "not ours";
    fs::last_write_time(dir / ".sendefang-0123456789ABCDEF.part", month_ago);

    EXPECT_EQ(media::download(request_for(server.url("/e.mp3"), "e.mp3")), media::Outcome::converted);
    std::set<std::string> expected = foreign;
    expected.insert({"e.mp3", "fertig.mp3", "leer.mp3", ".sendefang-3333333333333333.part",
                     ".sendefang-3333333333333333.info", ".sendefang-4444444444444444.part",
                     ".sendefang-4444444444444444.info"});
    EXPECT_EQ(entries(), expected);
    expect_duration(dir / "e.mp3", sources().seconds);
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

TEST_F(MediaDownloader, FollowsRedirectsToHttpAndHttpsOnly) {
    test_support::TestPki pki;
    LoopbackServer cdn([](const std::string& raw) { return range_reply(raw, sources().mp3(), "audio/mpeg"); },
                       {.tls = pki.server()});
    auto moved = [](const std::string& to) {
        return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    };
    LoopbackServer redirecting(moved(cdn.url("/cdn/e.mp3")));
    media::Request r = request_for(redirecting.url("/e.mp3"), "e.mp3");
    r.ca_file = pki.ca_file();
    EXPECT_EQ(media::download(r), media::Outcome::converted);
    expect_duration(dir / "e.mp3", sources().seconds);
    fs::remove(dir / "e.mp3");

    // Certificates are checked: without the test CA the system store does not
    // know it. Asking again would not change that, so nobody waits for it.
    r.ca_file.clear();
    EXPECT_THROW(media::download(r), media::Error);
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(slept, milliseconds(0));

    const fs::path secret = sources().mp3_path();
    LoopbackServer to_file(moved("file://" + secret.string()));
    EXPECT_THROW(media::download(request_for(to_file.url("/e.mp3"), "e.mp3")), media::Error);
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(slept, milliseconds(0));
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

TEST_F(MediaDownloader, AReplyInAnotherEncodingIsNotTheEpisode) {
    const std::string& mp3 = sources().mp3();
    for (const std::string encoding : {"gzip", "br", "identity"}) {
        SCOPED_TRACE(encoding);
        LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Encoding: " + encoding +
                              "\r\nContent-Length: " + std::to_string(mp3.size()) + "\r\nConnection: close\r\n\r\n" +
                              mp3);
        const media::Request r = request_for(server.url("/e.mp3"), "e.mp3");
        if (encoding == "identity") {
            EXPECT_EQ(media::download(r), media::Outcome::converted);
            EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
            fs::remove(dir / "e.mp3");
        } else {
            EXPECT_THAT([&] { media::download(r); },
                        testing::ThrowsMessage<media::Error>(testing::StrEq(
                            "Der Server hat die Datei verpackt geschickt (Content-Encoding: " + encoding +
                            "), nicht die Audiodatei selbst")));
            EXPECT_TRUE(entries().empty());
            EXPECT_EQ(server.requests().size(), 1u);
        }
        EXPECT_EQ(test_support::request_header(server.requests().at(0), "Accept-Encoding"), "identity");
    }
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

}  // namespace

// ---------------------------------------------------------------- one writer, odd servers and disks

namespace one_writer {

// The record beside a part, as lines.
std::string record_of(const fs::path& output) {
    return read_file(download::PartNames::of(output, platform::NameCase::exact).info);
}

void replace_line(const fs::path& file, const std::string& key, const std::string& value) {
    std::string text = read_file(file), out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out += (line.starts_with(key + " ") ? key + " " + value : line) + "\n";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << out;
}

}  // namespace one_writer

TEST_F(MediaDownloader, APartAnotherProcessHoldsIsNeitherTouchedNorFetchedAgain) {
    const std::string& mp3 = sources().mp3();
    const fs::path output = dir / "e.mp3";
    const download::PartNames names = download::PartNames::of(output, platform::NameCase::exact);
    FlakyServer flaky({.bytes = mp3, .etag = "\"v1\""});
    flaky.set_broken(true);
    EXPECT_THROW(media::download(request_for(flaky.server().url("/e.mp3"), "e.mp3")), media::Error);
    const std::string kept = read_file(names.part);
    ASSERT_FALSE(kept.empty());

    // A second process works on the part, as another window would (flock(1)
    // takes the same lock).
    const pid_t other = ::fork();
    if (other == 0) {
        ::execlp("flock", "flock", "--no-fork", "--exclusive", names.part.c_str(), "sleep", "600",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (!platform::locked_elsewhere(names.part) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(platform::locked_elsewhere(names.part));

    flaky.set_broken(false);
    const size_t before = flaky.server().requests().size();
    EXPECT_THAT([&] { media::download(request_for(flaky.server().url("/e.mp3"), "e.mp3")); },
                testing::ThrowsMessage<media::Error>(HasSubstr("Ein anderes Sendefang-Fenster speichert diese Folge")));
    EXPECT_EQ(flaky.server().requests().size(), before);
    EXPECT_EQ(read_file(names.part), kept);
    EXPECT_FALSE(fs::exists(output));

    // A job's clean-up leaves a held part alone, and goes on with one nothing is known of.
    const fs::path stray = dir / (std::string(download::kPartPrefix) + "00000000000000aa.part");
    std::ofstream(stray) << "bytes";
    download::remove_leftovers(dir, {});
    EXPECT_EQ(read_file(names.part), kept);
    EXPECT_TRUE(fs::exists(names.info));
    EXPECT_FALSE(fs::exists(stray));

    // Killed, it holds nothing: the next job goes on where the part ends.
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_EQ(media::download(request_for(flaky.server().url("/e.mp3"), "e.mp3")), media::Outcome::converted);
    ASSERT_EQ(flaky.server().requests().size(), before + 1);
    EXPECT_EQ(test_support::requested_range_start(flaky.server().requests()[before]), kept.size());
    EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
}

// Where the folder refuses locks (a network share without its lock
// service), the lock file beside the part guards it: the episode is saved,
// a cut transfer is continued, and nothing of ours stays. Only where no lock
// file can be made either does the box say that locks do not work there.
TEST_F(MediaDownloader, AFolderThatRefusesLocksStillSavesAndContinues) {
    const std::string& mp3 = sources().mp3();
    const fs::path output = dir / "e.mp3";
    const download::PartNames names = download::PartNames::of(output, platform::NameCase::exact);
    FlakyServer flaky({.bytes = mp3, .etag = "\"v1\""});
    auto refused = [&] {
        media::Request r = request_for(flaky.server().url("/e.mp3"), "e.mp3");
        r.locks.system = platform::SystemLock::refused;
        return r;
    };
    flaky.set_broken(true);
    EXPECT_THAT([&] { media::download(refused()); },
                testing::ThrowsMessage<media::Error>(HasSubstr("bleibt erhalten")));
    const std::string kept = read_file(names.part);
    ASSERT_FALSE(kept.empty());
    EXPECT_FALSE(fs::exists(platform::lock_file_of(names.part)));

    flaky.set_broken(false);
    const size_t before = flaky.server().requests().size();
    EXPECT_EQ(media::download(refused()), media::Outcome::converted);
    ASSERT_EQ(flaky.server().requests().size(), before + 1);
    EXPECT_EQ(test_support::requested_range_start(flaky.server().requests()[before]), kept.size());
    EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});

    fs::remove(output);
    fs::create_directory(platform::lock_file_of(names.part));
    EXPECT_THAT([&] { media::download(refused()); },
                testing::ThrowsMessage<media::Error>(testing::StartsWith(
                    "In „" + dir.string() + "“ lässt sich nicht sicherstellen, dass nur ein Sendefang-Fenster an "
                    "einer Folge arbeitet: Der Ordner unterstützt keine Dateisperren.")));
    EXPECT_EQ(flaky.server().requests().size(), before + 1);
}

// Where the lock is granted but keeps no one out (two computers on one NFS
// share), a window that works on the part is known by its lock file, and a
// second one neither touches the part nor fetches it; once the first is
// killed, its lock file is left behind and the next job goes on.
TEST_F(MediaDownloader, WhereTheLockKeepsNoOneOutTheLockFileKeepsTheSecondWindowOut) {
    const std::string& mp3 = sources().mp3();
    const fs::path output = dir / "e.mp3";
    const download::PartNames names = download::PartNames::of(output, platform::NameCase::exact);
    FlakyServer flaky({.bytes = mp3, .etag = "\"v1\""});
    auto shared = [&] {
        media::Request r = request_for(flaky.server().url("/e.mp3"), "e.mp3");
        r.locks.system = platform::SystemLock::excludes_no_one;
        return r;
    };
    flaky.set_broken(true);
    EXPECT_THROW(media::download(shared()), media::Error);
    const std::string kept = read_file(names.part);
    ASSERT_FALSE(kept.empty());

    const fs::path status = dir / "status";
    const pid_t other = ::fork();
    if (other == 0) {
        ::execl(LOCK_HOLDER, LOCK_HOLDER, "hold", names.part.c_str(), status.c_str(), "600000", "excludes-no-one",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (!fs::exists(status) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(read_file(status), "locked") << "the other window did not start within 10 s";
    fs::remove(status);

    flaky.set_broken(false);
    const size_t before = flaky.server().requests().size();
    EXPECT_THAT([&] { media::download(shared()); },
                testing::ThrowsMessage<media::Error>(HasSubstr("Ein anderes Sendefang-Fenster speichert diese Folge")));
    EXPECT_EQ(flaky.server().requests().size(), before);
    EXPECT_EQ(read_file(names.part), kept);
    EXPECT_FALSE(fs::exists(output));

    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ASSERT_TRUE(fs::exists(platform::lock_file_of(names.part)));
    EXPECT_EQ(media::download(shared()), media::Outcome::converted);
    ASSERT_EQ(flaky.server().requests().size(), before + 1);
    EXPECT_EQ(test_support::requested_range_start(flaky.server().requests()[before]), kept.size());
    EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
}

// The clean-up leaves alone a part it cannot open or lock (it may hold
// another episode's kept half), and a lock file a window holds; a lock file
// left by a crash goes.
TEST_F(MediaDownloader, TheCleanUpLeavesAloneWhatItCannotOpenOrLock) {
    auto record = [&](const std::string& stem) {
        std::ofstream(dir / (stem + ".info")) << "sendefang-part 1\nurl http://127.0.0.1/x.mp3\nlength 100\n"
                                                 "etag \"a\"\nlast-modified \nfile x.mp3\n";
    };
    // A part that is no file: it cannot be opened.
    const std::string unopened = ".sendefang-1111111111111111";
    record(unopened);
    fs::create_directory(dir / (unopened + ".part"));
    // A part in a folder that refuses locks, with no lock file to be made beside it.
    const std::string unlocked = ".sendefang-2222222222222222";
    record(unlocked);
    std::ofstream(dir / (unlocked + ".part")) << "bytes";
    fs::create_directory(dir / (unlocked + ".lock"));
    // Lock files without a part: one this process holds, one of a process long gone.
    const std::string live = ".sendefang-3333333333333333", left = ".sendefang-4444444444444444";
    {
        bool held = false;
        std::error_code ec;
        auto lock = platform::LockedFile::open(dir / "probe.part", platform::LockedFile::Open::create, held, ec);
        ASSERT_TRUE(lock) << ec.message();
        fs::copy_file(dir / "probe.lock", dir / (live + ".lock"));
        lock->remove();
    }
    std::ofstream(dir / (left + ".lock")) << "sendefang-lock 1\nhost nas-nachbar\npid 1\nstart 1\nboot x\n";
    fs::last_write_time(dir / (left + ".lock"), fs::file_time_type::clock::now() - std::chrono::hours(1));

    download::remove_leftovers(dir, {}, {platform::SystemLock::refused});
    EXPECT_EQ(entries(), (std::set<std::string>{unopened + ".info", unopened + ".part", unlocked + ".info",
                                                unlocked + ".part", unlocked + ".lock", live + ".lock"}));
}

TEST_F(MediaDownloader, AWholeReplyUnderTheSameTagNeverShortensThePart) {
    const std::string& mp3 = sources().mp3();
    FlakyServer flaky({.bytes = mp3, .etag = "\"v1\""});
    flaky.set_broken(true, mp3.size() * 2 / 3);
    EXPECT_THROW(media::download(request_for(flaky.server().url("/e.mp3"), "e.mp3")), media::Error);
    const fs::path part = download::PartNames::of(dir / "e.mp3", platform::NameCase::exact).part;
    const auto kept = fs::file_size(part);

    // A proxy drops the Range and sends the whole, which breaks off before
    // reaching the part's end: the part keeps what it had.
    flaky.serve({.bytes = mp3, .etag = "\"v1\"", .honour_range = false});
    flaky.set_broken(true, mp3.size() / 3);
    EXPECT_THAT([&] { media::download(request_for(flaky.server().url("/e.mp3"), "e.mp3")); },
                testing::ThrowsMessage<media::Error>(HasSubstr("Was bisher ankam (66 %), bleibt erhalten")));
    EXPECT_EQ(fs::file_size(part), kept);
    EXPECT_EQ(read_file(part), mp3.substr(0, kept));
}

TEST_F(MediaDownloader, AServerThatAsksForNoWaitIsStillGivenTheBackOff) {
    const std::string& mp3 = sources().mp3();
    const struct {
        const char* what;
        std::string busy;
    } cases[] = {
        {"Retry-After: 0", status_reply("503 Service Unavailable", "Retry-After: 0\r\n")},
        {"a date in the past", status_reply("503 Service Unavailable",
                                            "Date: Wed, 01 May 2024 06:00:30 GMT\r\n"
                                            "Retry-After: Wed, 01 May 2024 06:00:00 GMT\r\n")},
        // The machine's clock runs ahead of the server's.
        {"a date without the server's clock", status_reply("503 Service Unavailable",
                                                           "Retry-After: Wed, 01 May 2024 06:00:00 GMT\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reports.clear();
        slept = milliseconds(0);
        LoopbackServer server([&, n = std::make_shared<std::atomic<int>>(0)](const std::string& raw) {
            return (*n)++ < 3 ? c.busy : test_support::serve_file(raw, {.bytes = mp3, .etag = "\"v1\""});
        });
        EXPECT_EQ(media::download(request_for(server.url("/e.mp3"), "e.mp3")), media::Outcome::converted);
        EXPECT_EQ(server.requests().size(), 4u);
        EXPECT_EQ(announced_waits(), (std::vector<milliseconds>{seconds(1), seconds(2), seconds(4)}));
        EXPECT_EQ(slept, seconds(7));
        fs::remove(dir / "e.mp3");
    }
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

TEST_F(MediaDownloader, AfterAPowerCutOnlyWhatWasFlushedCounts) {
    const std::string& mp3 = sources().mp3();
    FlakyServer flaky({.bytes = mp3, .etag = "\"v1\""});
    const download::PartNames names = broken_job(flaky, request_for(flaky.server().url("/e.mp3"), "e.mp3"));
    const auto flushed = fs::file_size(names.part);
    EXPECT_THAT(one_writer::record_of(dir / "e.mp3"), HasSubstr("\nflushed " + std::to_string(flushed) + "\n"));

    // What a power cut on NTFS can leave: the part longer, zeros at its end,
    // and the record of the boot before.
    std::ofstream(names.part, std::ios::binary | std::ios::app) << std::string(65536, '\0');
    one_writer::replace_line(names.info, "boot", "a-boot-before");

    flaky.set_broken(false);
    const size_t before = flaky.server().requests().size();
    EXPECT_EQ(media::download(request_for(flaky.server().url("/e.mp3"), "e.mp3")), media::Outcome::converted);
    ASSERT_EQ(flaky.server().requests().size(), before + 1);
    EXPECT_EQ(test_support::requested_range_start(flaky.server().requests()[before]), flushed);
    EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
    expect_duration(dir / "e.mp3", sources().seconds);
}

TEST_F(MediaDownloader, ARecordCutShortOrLeftHalfWrittenIsNoRecord) {
    const std::string& mp3 = sources().mp3();
    FlakyServer flaky({.bytes = mp3, .etag = "\"v1\""});
    const download::PartNames names = broken_job(flaky, request_for(flaky.server().url("/e.mp3"), "e.mp3"));
    const std::string record = read_file(names.info);
    // A torn record and the temporary a rename never reached.
    std::ofstream(names.info, std::ios::binary | std::ios::trunc) << record.substr(0, record.size() / 2);
    fs::path fresh = names.info;
    fresh += ".new";
    std::ofstream(fresh) << "sendefang-part 1\nurl";

    flaky.set_broken(false);
    const size_t before = flaky.server().requests().size();
    EXPECT_EQ(media::download(request_for(flaky.server().url("/e.mp3"), "e.mp3")), media::Outcome::converted);
    EXPECT_FALSE(test_support::requested_range_start(flaky.server().requests().at(before)).has_value());
    EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
}

TEST_F(MediaDownloader, AReplyWithoutEndIsBoundedAndLeavesNothing) {
    // A live stream sends without a length for as long as one listens.
    std::string endless;
    while (endless.size() < (10u << 20)) endless += sources().mp3();
    LoopbackServer server(test_support::serve_file("GET / HTTP/1.1\r\n\r\n", {.bytes = endless, .chunked = true}));
    media::Request r = request_for(server.url("/live.mp3"), "e.mp3");
    r.duration_seconds = 60;  // the record's length: three times it at 320 kbit/s is far below 10 MiB
    EXPECT_THAT([&] { media::download(r); },
                testing::ThrowsMessage<media::Error>(HasSubstr("Die Adresse sendet ohne Ende (ein Live-Stream)")));
    EXPECT_TRUE(entries().empty());

    // Without a length but within the bound: an episode.
    LoopbackServer chunked(test_support::serve_file("GET / HTTP/1.1\r\n\r\n", {.bytes = sources().mp3(), .chunked = true}));
    r.url = chunked.url("/e.mp3");
    r.duration_seconds = sources().seconds;
    EXPECT_EQ(media::download(r), media::Outcome::converted);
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

TEST_F(MediaDownloader, AServerOrProxyOutOfReachIsNamedAndThePartStays) {
    const std::string& mp3 = sources().mp3();
    FlakyServer flaky({.bytes = mp3, .etag = "\"v1\""});
    flaky.set_broken(true);
    EXPECT_THROW(media::download(request_for(flaky.server().url("/e.mp3"), "e.mp3")), media::Error);
    const fs::path part = download::PartNames::of(dir / "e.mp3", platform::NameCase::exact).part;
    const auto kept = fs::file_size(part);
    // Media requests carry the program's agent: some servers refuse requests without one.
    EXPECT_THAT(flaky.server().requests().at(0), HasSubstr("\r\nUser-Agent: Mozilla/5.0 Sendefang/"));

    // The proxy on the way is down.
    const int closed = test_support::closed_port();
    test_support::ScopedEnv env;
    env.set("http_proxy", "http://127.0.0.1:" + std::to_string(closed));
    env.unset("no_proxy");  // the loopback servers' own bypass
    env.unset("NO_PROXY");
    reports.clear();
    EXPECT_THAT([&] { media::download(request_for(flaky.server().url("/e.mp3"), "e.mp3")); },
                testing::ThrowsMessage<media::Error>(testing::AllOf(
                    testing::StartsWith("Der Proxy „127.0.0.1:" + std::to_string(closed) + "“ ist nicht erreichbar"),
                    HasSubstr("Was bisher ankam"))));
    EXPECT_EQ(fs::file_size(part), kept);
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const media::Progress& p) {
        return p.stage == media::Stage::waiting && p.reach == media::Reach::proxy_unreachable;
    }));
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

// The same two faults against a real nginx in front of a loopback origin
// that cuts its first reply: nginx shapes what the program sees.
class AgainstNginx : public MediaDownloader {
protected:
    void SetUp() override {
        if (!test_support::nginx_installed())
            GTEST_SKIP() << test_support::kNginxProgram << " is missing (Debian's nginx-light)";
        MediaDownloader::SetUp();
    }
    // A proxy to `origin` with these directives besides.
    std::unique_ptr<test_support::NginxServer> nginx_before(const LoopbackServer& origin, const std::string& directives) {
        return std::make_unique<test_support::NginxServer>(
            pki.server(), "location / { proxy_pass http://127.0.0.1:" + std::to_string(origin.port()) + "; " +
                              directives + " }");
    }
    // What the reply's head says of its length and validators.
    platform::https::ReplyStart head_of(const std::string& url) {
        platform::https::Request fetch;
        fetch.url = url;
        fetch.ca_file = pki.ca_file();
        platform::https::ReplyStart head;
        fetch.reply_start = [&](const platform::https::ReplyStart& reply) {
            head = reply;
            return false;
        };
        EXPECT_THROW(platform::https::perform(fetch), platform::https::Aborted);
        return head;
    }

    test_support::TestPki pki;
};

// nginx with SSI and without chunks sends no length: its reply, cut at half,
// ended as if whole, and the file it made was taken as the episode by every
// later job.
TEST_F(AgainstNginx, AReplyWithoutALengthCutHalfWayIsNotTheEpisode) {
    const std::string& mp3 = sources().long_mp3();  // 20 s
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nConnection: close\r\n\r\n";
    LoopbackServer origin(head + mp3, {.cut_after = head.size() + mp3.size() / 2, .cut_first = 1});
    const auto nginx = nginx_before(origin, "ssi on; ssi_types audio/mpeg; chunked_transfer_encoding off;");
    const std::string url = nginx->url("/folge.mp3");
    // What an earlier version saved of such a cut.
    save_cut_file(mp3, 10, url, dir / "e.mp3");

    media::Request r = request_for(url, "e.mp3");
    r.ca_file = pki.ca_file();
    r.duration_seconds = 20;
    EXPECT_EQ(media::download(r), media::Outcome::converted) << nginx->error_log();
    // The cut reply, then the whole one: SSI leaves no validator to resume by.
    ASSERT_EQ(origin.requests().size(), 2u);
    EXPECT_FALSE(test_support::requested_range_start(origin.requests()[1]).has_value());
    expect_duration(dir / "e.mp3", 20);
    EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});

    EXPECT_EQ(media::download(r), media::Outcome::already_present);
    EXPECT_EQ(origin.requests().size(), 2u);
    // nginx's reply as the program saw it: no length.
    const platform::https::ReplyStart reply = head_of(url);
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.content_length.has_value());
}

// nginx hiding ETag and Last-Modified, but passing Range on: the file
// replaced under way, then a cut; the rest of the new version must not be
// joined to the old one's beginning.
TEST_F(AgainstNginx, ACutBehindHiddenValidatorsStartsOver) {
    const auto& [v1, v2] = two_versions();
    LoopbackServer origin(cut_half_way({.bytes = v1, .etag = "\"v1\"", .last_modified = "Wed, 01 May 2024 06:00:00 GMT"},
                                       {.bytes = v2, .etag = "\"v2\"", .last_modified = "Thu, 02 May 2024 06:00:00 GMT"}));
    const auto nginx = nginx_before(origin, "proxy_hide_header ETag; proxy_hide_header Last-Modified;");
    const std::string url = nginx->url("/folge.mp3");

    media::Request r = request_for(url, "e.mp3");
    r.ca_file = pki.ca_file();
    EXPECT_EQ(media::download(r), media::Outcome::converted) << nginx->error_log();
    const auto requests = origin.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(test_support::requested_range_start(requests[1]).has_value());
    expect_duration(dir / "e.mp3", 16);

    // Range is passed on, the validators are not.
    platform::https::Request ranged;
    ranged.url = url;
    ranged.ca_file = pki.ca_file();
    ranged.start_offset = 1000;
    platform::https::ReplyStart reply;
    ranged.reply_start = [&](const platform::https::ReplyStart& start) {
        reply = start;
        return false;
    };
    EXPECT_THROW(platform::https::perform(ranged), platform::https::Aborted);
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.range_start, std::optional<std::uint64_t>(1000));
    EXPECT_EQ(reply.etag, "");
    EXPECT_EQ(reply.last_modified, "");
}

namespace {

// Waits (at most 30 s) until `ready` holds; false when it never did.
bool wait_until(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

}  // namespace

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

// A captive portal answers every address with its sign-in page: the line
// says that a web page came, without the part's name or ffmpeg's English;
// the page never becomes part of the episode, and a part from before stays.
TEST_F(MediaDownloader, AWebPageInsteadOfTheAudioIsToldAsSuch) {
    const std::string& mp3 = sources().mp3();
    std::string page = "<!DOCTYPE html>\n<html><head><title>WLAN-Anmeldung</title></head><body>"
                       "<form action=\"/login\">Zimmernummer: <input name=\"room\"></form></body></html>\n";
    const std::string kept = " Was bisher ankam (50 %), bleibt erhalten; der nächste Download macht dort weiter.";
    const struct {
        const char* what;
        std::string portal;  // its reply
        bool after_half;     // a first attempt brought half the episode
        size_t requests;
    } cases[] = {
        {"text/html", http_reply(200, "OK", page, "text/html; charset=utf-8"), false, 1},
        {"XHTML", http_reply(200, "OK", page, "application/xhtml+xml"), false, 1},
        // ffmpeg cannot read it, and its first bytes are a page's.
        {"a page of no type", http_reply(200, "OK", "\xEF\xBB\xBF  " + page, "application/octet-stream"), false, 1},
        {"the portal comes half way", http_reply(200, "OK", page, "text/html"), true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackServer server([&, n = std::make_shared<std::atomic<int>>(0)](const std::string& raw) {
            const std::string whole = test_support::serve_file(raw, {.bytes = mp3, .etag = "\"v1\""});
            if (c.after_half && (*n)++ == 0) return whole.substr(0, whole.find("\r\n\r\n") + 4 + mp3.size() / 2);
            return c.portal;
        });
        const media::Request r = request_for(server.url("/e.mp3"), "e.mp3");
        EXPECT_THAT([&] { media::download(r); },
                    testing::ThrowsMessage<media::Error>(testing::StrEq(
                        std::string(download::kWebPageInstead) + (c.after_half ? kept : ""))));
        EXPECT_EQ(server.requests().size(), c.requests);
        if (c.after_half) {
            EXPECT_EQ(fs::file_size(download::PartNames::of(r.output, platform::NameCase::exact).part), mp3.size() / 2);
            EXPECT_EQ(entries().size(), 2u);  // the part and its record
            for (const std::string& name : entries()) fs::remove(dir / name);
        }
        EXPECT_TRUE(entries().empty());
    }
}

// A transfer that stalls says after a while that nothing comes, instead of
// its last speed and time left; the wait is counted down; once it is over the
// line says how long nothing came until the bytes flow again, and the speed
// is measured from then on, not from before the stall.
TEST_F(MediaDownloader, AQuietTransferSaysSoAndItsSpeedStartsAfreshAfterTheWait) {
    const std::string& mp3 = sources().mp3();
    const size_t half = mp3.size() / 2;
    using Clock = std::chrono::steady_clock;
    const milliseconds answer_later(1300);
    // A strong tag, so the rest may be asked for after the cut.
    const test_support::ServedFile file{.bytes = mp3, .content_type = "audio/mpeg", .etag = "\"q\""};
    LoopbackServer server(
        [&, n = std::make_shared<std::atomic<int>>(0)](const std::string& raw) {
            // The second attempt is answered only after a while, as a slow server does.
            if ((*n)++ == 1) std::this_thread::sleep_for(answer_later);
            return test_support::serve_file(raw, file);
        },
        {.cut_after = test_support::serve_file("GET /e.mp3 HTTP/1.1\r\n\r\n", file).size() - mp3.size() + half,
         .hold_after_cut = true, .cut_first = 1});
    media::Request r = request_for(server.url("/e.mp3"), "e.mp3");
    r.stall_timeout = milliseconds(2000);
    r.quiet_after = milliseconds(300);
    r.sleep = nullptr;  // the wait itself, in real time
    std::vector<Clock::time_point> at;
    r.progress = [&](const media::Progress& p) {
        reports.push_back(p);
        at.push_back(Clock::now());
    };
    EXPECT_EQ(media::download(r), media::Outcome::converted);
    EXPECT_EQ(server.requests().size(), 2u);

    auto quiet = [&](size_t i) { return reports[i].stage == media::Stage::downloading && reports[i].quiet.count() > 0; };
    const auto first_wait = std::find_if(reports.begin(), reports.end(),
                                         [](const media::Progress& p) { return p.stage == media::Stage::waiting; });
    ASSERT_NE(first_wait, reports.end());
    const size_t w = static_cast<size_t>(first_wait - reports.begin());
    ASSERT_EQ(announced_waits(), std::vector<milliseconds>{seconds(1)});
    // During the stall: quiet reports at the part's half, without speed or time left.
    ASSERT_GE(w, 1u);
    EXPECT_TRUE(quiet(w - 1));
    EXPECT_EQ(reports[w - 1].bytes, half);
    EXPECT_THAT(download::progress_text(0, 1, download::progress_texts(reports[w - 1])),
                testing::MatchesRegex("Download 1/1:  [0-9.]+%  keine Daten seit [0-9]+ s"));

    // After the wait, before any new byte: once a second how long nothing came.
    size_t i = w + 1;
    ASSERT_LT(i, reports.size());
    EXPECT_TRUE(quiet(i)) << "the line still shows the wait";
    EXPECT_GE(at[i] - at[w], milliseconds(900));
    const size_t first_quiet = i;
    long long said = -1;
    for (; i < reports.size() && reports[i].bytes == half; ++i) {
        ASSERT_TRUE(quiet(i));
        const long long seconds_quiet = std::chrono::floor<seconds>(reports[i].quiet).count();
        EXPECT_GT(seconds_quiet, said);
        // Since the last byte, before the stall and the wait.
        EXPECT_GE(reports[i].quiet, r.stall_timeout + seconds(1));
        said = seconds_quiet;
    }
    EXPECT_GE(i - first_quiet, 2u) << "while the server took its time";
    // The first bytes again: a speed measured since the wait ended, not since before the stall.
    ASSERT_LT(i, reports.size());
    ASSERT_EQ(reports[i].stage, media::Stage::downloading);
    EXPECT_EQ(reports[i].quiet, milliseconds(0));
    const double since_wait = std::chrono::duration<double>(at[i] - at[first_quiet]).count() + 0.05;
    EXPECT_GE(reports[i].bytes_per_second, static_cast<double>(reports[i].bytes - half) / since_wait);
    expect_duration(dir / "e.mp3", sources().seconds);
}
