#pragma once

// The real ffmpeg for conversion tests: the machine's own on Linux (a
// dependency of the build); on Windows one on PATH, else the tests skip.
// Sources of noise it makes, and damage done to them.

#include "platform/executable_lookup.h"
#include "platform/subprocess.h"
#include "text/path.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace ffmpeg_test {

namespace fs = std::filesystem;

inline const std::optional<fs::path>& real_ffmpeg() {
    static const std::optional<fs::path> found = [] {
        std::optional<fs::path> p = platform::find_executable("ffmpeg");
        if (p) p = fs::absolute(*p);
#ifdef _WIN32
        // Under Wine the first program to touch the desktop starts explorer.exe,
        // which keeps the handles that program inherited: were it ffmpeg, its
        // error pipe would never close. The window program has its desktop
        // before any ffmpeg starts; this program makes it here.
        GetDesktopWindow();
#endif
        return p;
    }();
    return found;
}

#ifdef _WIN32
#define REQUIRE_REAL_FFMPEG()                                                      \
    if (!ffmpeg_test::real_ffmpeg()) GTEST_SKIP() << "no ffmpeg.exe on PATH"
#else
#define REQUIRE_REAL_FFMPEG() ASSERT_TRUE(ffmpeg_test::real_ffmpeg()) << "ffmpeg is not on PATH"
#endif

// Runs the real ffmpeg with these arguments after its name; its exit code and error output.
struct Run {
    int code;
    std::string error_output;
};
inline Run run_ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> all = {text::path_to_utf8(*real_ffmpeg()), "-nostdin", "-hide_banner", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    platform::subprocess::Process process(*real_ffmpeg(), all);
    const int code = process.wait();
    return {code, process.error_output()};
}

// `seconds` of stereo pink noise in `format` ("mp3", "m4a" or "ogg").
inline void make_noise(const fs::path& file, const std::string& format, int seconds) {
    std::vector<std::string> args = {"-loglevel", "error", "-f", "lavfi",
                                     "-i", "anoisesrc=d=" + std::to_string(seconds) + ":c=pink:a=0.4",
                                     "-ac", "2", "-ar", "44100"};
    if (format == "mp3") args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"});
    if (format == "m4a") args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-f", "ipod"});
    if (format == "ogg") args.insert(args.end(), {"-c:a", "libvorbis", "-b:a", "128k", "-f", "ogg"});
    args.push_back("file:" + text::path_to_utf8(file));
    const Run run = run_ffmpeg(args);
    if (run.code != 0) throw std::runtime_error("ffmpeg made no " + format + ": " + run.error_output);
}

inline std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Five runs of noise bytes in the middle of the file, as a bad line leaves
// them: ffmpeg skips the frames they hit and goes on.
inline void damage_frames(const fs::path& file) {
    std::string bytes = read_bytes(file);
    std::mt19937 random(20240501);
    const size_t n = bytes.size();
    for (size_t k = 0; k < 5; ++k) {
        const size_t at = n / 3 + k * (n / 15);
        for (size_t i = at; i < at + 600 && i < n; ++i) bytes[i] = static_cast<char>(random());
    }
    write_bytes(file, bytes);
}

}  // namespace ffmpeg_test
