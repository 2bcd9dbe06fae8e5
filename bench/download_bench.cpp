// Downloads and conversions against curl and ffmpeg, side by side.
//
// One episode: the media downloader against `curl -o` followed by the same
// ffmpeg command. A loopback HTTP server serves a 30 MB mp3 episode, once at
// full speed and once throttled to 4 MB/s as from a real CDN. Rounds
// interleave the two ways (and swap which goes first). A target is judged on
// the median of the per-round ratios: a busy round slows both ways of that
// round alike, where it would move only one of two separate medians. Beside
// it stands each way's wall time beyond ffmpeg's CPU time, so a miss can be
// told from a machine whose ffmpeg merely ran slower.
// Targets: at full speed no slower than 1.05 x curl-then-ffmpeg; throttled at
// most 0.85 x, which needs the conversion to run while the bytes arrive.
//
// Eight episodes: the job through the window's runner against xargs
// (download_batch.cpp).
// Exit status 1 when a target is missed.
#include "app/paths.h"
#include "bench/bench_common.h"
#include "bench/download_batch.h"
#include "bench/line_server.h"
#include "ffmpeg/convert.h"
#include "ffmpeg/provision.h"
#include "platform/executable_lookup.h"
#include "platform/https_client.h"
#include "download/media.h"
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace media = download;
using bench::children_cpu;
using bench::Clock;
using bench::load_average;
using bench::median;
using bench::read_file;
using bench::run;
using bench::seconds_since;

constexpr int kRounds = 3;
constexpr size_t kThrottle = 4'000'000;  // bytes per second
const std::string kBitrate = "192";

fs::path program(const char* name) {
    auto found = platform::find_executable(name);
    if (!found) throw std::runtime_error(std::string(name) + " not found on PATH");
    return *found;
}

// The command the media downloader runs for an mp3 at kBitrate with these
// tags (the address goes into the comment), from a complete file.
std::vector<std::string> ffmpeg_command(const fs::path& ffmpeg, const fs::path& in, const fs::path& out,
                                        const std::string& url) {
    const ffmpeg::Target target{"mp3", kBitrate, {"Folge 1", "Hörspiel", "WDR 5", "2024-05-01", url}};
    return ffmpeg::ffmpeg_args(ffmpeg, "file:" + in.string(), out, target);
}

// Medians over the rounds.
struct Figures {
    double ratio;         // of the per-round ratios
    double ours;          // wall seconds
    double theirs;
    double ours_beyond;   // wall seconds beyond ffmpeg's CPU seconds
    double theirs_beyond;
};

Figures measure(const std::string& label, const std::string& url, const fs::path& dir, const fs::path& curl,
                const fs::path& ffmpeg) {
    std::vector<double> ours, theirs, ours_cpu, theirs_cpu;
    const fs::path out_ours = dir / "ours.mp3";
    const fs::path part = dir / "curl.part";
    const fs::path out_theirs = dir / "theirs.mp3";
    for (int round = 0; round < kRounds; ++round) {
        auto program_way = [&] {
            fs::remove(out_ours);
            media::Request r;
            r.url = url;
            r.output = out_ours;
            r.format = "mp3";
            r.bitrate_kbps = kBitrate;
            r.tags = {"Folge 1", "Hörspiel", "WDR 5", "2024-05-01", {}};
            r.ffmpeg = ffmpeg;
            r.progress = [](const media::Progress&) {};
            const auto start = Clock::now();
            const double cpu = children_cpu();
            media::download(r);
            ours.push_back(seconds_since(start));
            ours_cpu.push_back(children_cpu() - cpu);
        };
        auto curl_way = [&] {
            fs::remove(part);
            fs::remove(out_theirs);
            const auto start = Clock::now();
            const double cpu = children_cpu();
            run(curl, {"-s", "-S", "-f", "-o", part.string(), url});
            bench::run_args(ffmpeg, ffmpeg_command(ffmpeg, part, out_theirs, url));
            theirs.push_back(seconds_since(start));
            theirs_cpu.push_back(children_cpu() - cpu);
        };
        if (round % 2 == 0) {
            program_way();
            curl_way();
        } else {
            curl_way();
            program_way();
        }
        // The children's CPU time shows how much of the wall time a busy machine took.
        std::printf("  %s round %d: program %.2f s (ffmpeg CPU %.2f s), curl then ffmpeg %.2f s (CPU %.2f s), "
                    "ratio %.3f, load %s\n",
                    label.c_str(), round + 1, ours.back(), ours_cpu.back(), theirs.back(), theirs_cpu.back(),
                    ours.back() / theirs.back(), load_average().c_str());
        std::fflush(stdout);
    }
    const auto size_ours = fs::file_size(out_ours);
    const auto size_theirs = fs::file_size(out_theirs);
    std::printf("  outputs: %ju and %ju bytes\n", static_cast<uintmax_t>(size_ours), static_cast<uintmax_t>(size_theirs));
    if (size_ours + size_ours / 100 < size_theirs || size_theirs + size_theirs / 100 < size_ours)
        throw std::runtime_error("the two ways made different files");
    std::vector<double> ratios, ours_beyond, theirs_beyond;
    for (int round = 0; round < kRounds; ++round) {
        ratios.push_back(ours[round] / theirs[round]);
        ours_beyond.push_back(ours[round] - ours_cpu[round]);
        theirs_beyond.push_back(theirs[round] - theirs_cpu[round]);
    }
    return {median(ratios), median(ours), median(theirs), median(ours_beyond), median(theirs_beyond)};
}

}  // namespace

int main() {
    platform::https::global_init();
    try {
        const fs::path curl = program("curl");
        // The ffmpeg a start resolves, as the window's downloads run it.
        const std::optional<fs::path> resolved = ffmpeg::resolve_ffmpeg(ffmpeg::ProcessEnvironment{});
        if (!resolved) throw std::runtime_error("ffmpeg not found on PATH");
        const fs::path ffmpeg = *resolved;

        const test_support::TempDir temp("download-bench");
        const fs::path dir = temp.path;
        // The runner remembers its folder in a throwaway installation.
        app::init_paths(app::InstallPaths::for_program_folder(dir / "Sendefang"));

        // 750 s of mono audio at 320 kbit/s: a 30 MB episode.
        const fs::path source = dir / "episode.mp3";
        std::printf("Making a 30 MB mp3 episode ...\n");
        std::fflush(stdout);
        run(ffmpeg, {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=f=330:d=750",
                     "-f", "lavfi", "-i", "anoisesrc=d=750:a=0.05", "-filter_complex",
                     "[0][1]amix=inputs=2,aformat=channel_layouts=mono:sample_rates=44100[a]", "-map", "[a]", "-c:a",
                     "libmp3lame", "-b:a", "320k", source.string()});
        const std::string episode = read_file(source);
        std::printf("Episode: %.1f MB; %d rounds each way, interleaved.\n", episode.size() / 1e6, kRounds);

        const std::map<std::string, std::string> files{{"/episode.mp3", episode}};
        Figures fast, slow;
        {
            bench::LineServer server(files);
            fast = measure("full speed", server.url("/episode.mp3"), dir, curl, ffmpeg);
        }
        {
            bench::LineServer server(files, kThrottle);
            slow = measure("4 MB/s", server.url("/episode.mp3"), dir, curl, ffmpeg);
        }

        const bool fast_ok = fast.ratio <= 1.05;
        const bool slow_ok = slow.ratio <= 0.85;
        std::printf("\nDownload and conversion of a 30 MB mp3 episode (medians over the rounds):\n");
        auto report = [](const char* label, const Figures& f, double target, bool ok) {
            std::printf("  %s program %.2f s, curl then ffmpeg %.2f s; ratio %.3f x (target <= %.2f) %s\n"
                        "  %*s beyond ffmpeg's CPU time: program %.2f s, curl then ffmpeg %.2f s\n",
                        label, f.ours, f.theirs, f.ratio, target, ok ? "ok" : "MISSED",
                        static_cast<int>(std::strlen(label)), "", f.ours_beyond, f.theirs_beyond);
        };
        report("full speed:", fast, 1.05, fast_ok);
        report("4 MB/s:    ", slow, 0.85, slow_ok);
        std::fflush(stdout);

        const bool batch_ok = bench::download_batch(dir, curl, ffmpeg);
        return fast_ok && slow_ok && batch_ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "download benchmark failed: %s\n", e.what());
        return 1;
    }
}
