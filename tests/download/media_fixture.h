#pragma once

// What the tests of one episode share (media_*_test.cpp): the episode
// fetched from loopback servers and converted by the real ffmpeg, test audio
// made once, and a fixture with a folder of its own.
#include "download/media.h"

#include "download/conversions.h"
#include "download/fetch.h"
#include "download/job.h"
#include "download/part.h"
#include "platform/https_client.h"
#include "platform/locked_file.h"
#include "platform/executable_lookup.h"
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
// Recorded by the fsync of media_fixture.cpp.
extern std::mutex synced_mutex;
extern std::vector<Synced> synced;

// A named namespace: the fixture must be one class in every test file.
namespace media_test {

namespace fs = std::filesystem;
namespace media = download;
using test_support::http_reply;
using test_support::LoopbackServer;
using test_support::range_reply;
using testing::HasSubstr;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a program (no shell) and returns its standard output; fails the test
// when it exits with another code than 0.
inline std::string run_output(const std::vector<std::string>& args) {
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

inline void make_audio(const std::vector<std::string>& args) {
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

inline const Sources& sources() {
    static Sources s;
    return s;
}

// The ffmpeg the program would have resolved at start.
inline const fs::path& system_ffmpeg() {
    static const fs::path path = fs::absolute(platform::find_executable("ffmpeg").value_or("ffmpeg"));
    return path;
}

inline nlohmann::json probe(const fs::path& file) {
    return nlohmann::json::parse(run_output({"ffprobe", "-v", "error", "-show_entries",
                                             "format=format_name,duration,bit_rate:format_tags:stream=codec_type,"
                                             "codec_name,bit_rate:stream_tags",
                                             "-of", "json", file.string()}));
}

inline double number(const nlohmann::json& value) { return std::stod(value.get<std::string>()); }

// Tags by lower-case key, from the container or, for Ogg, the stream.
inline std::map<std::string, std::string> tags_of(const nlohmann::json& info) {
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
inline download::PartNames broken_job(FlakyServer& flaky, const media::Request& request) {
    flaky.set_broken(true);
    EXPECT_THROW(media::download(request), media::Error);
    return download::PartNames::of(request.output, platform::NameCase::exact);
}

// What an earlier version saved of a cut reply: the episode's address in
// its tags, but half of its length.
inline void save_cut_file(const std::string& audio, double seconds, const std::string& url, const fs::path& out) {
    test_support::TempDir folder;
    std::ofstream(folder.path / "whole.mp3", std::ios::binary) << audio;
    make_audio({"-i", (folder.path / "whole.mp3").string(), "-t", std::to_string(seconds), "-map", "0:a", "-c",
                "copy", "-metadata", "comment=" + url, out.string()});
}

}  // namespace media_test

using std::chrono::milliseconds;
using std::chrono::seconds;
