// A first start without FFmpeg, as the program runs it: the installation's
// own paths and the build's settings, with only the address moved to a
// loopback server (same path) and its test CA handed in. The fetched ffmpeg,
// a copy of the real one, found through PATH alone, then converts a file and
// a download through the media downloader.
#include "config/paths.h"
#include "ffmpeg/provision.h"
#include "helpers.h"
#include "platform/executable_lookup.h"
#include "download/media.h"
#include "platform/sha256.h"
#include "tests/support/loopback_server.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using namespace ffmpeg_test;

constexpr const char* SYSTEM_FFMPEG = "/usr/bin/ffmpeg";

// One second of a 440 Hz tone as 16-bit mono PCM WAV.
std::string tone_wav() {
    const int rate = 44100;
    std::string pcm;
    for (int i = 0; i < rate; ++i) {
        const auto sample = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
        pcm += static_cast<char>(sample & 0xFF);
        pcm += static_cast<char>((sample >> 8) & 0xFF);
    }
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    return "RIFF" + u32(36 + static_cast<uint32_t>(pcm.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) +
           u32(rate * 2) + u16(2) + u16(16) + "data" + u32(static_cast<uint32_t>(pcm.size())) + pcm;
}

// Starts "ffmpeg" the way a child is found: through PATH (posix_spawnp).
int spawn_ffmpeg_from_path(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string url_path(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

TEST(FirstStart, FetchesOnceAndTheFetchedFfmpegConverts) {
    if (!fs::exists(SYSTEM_FFMPEG)) GTEST_SKIP() << "needs " << SYSTEM_FFMPEG << " to pack into the archive";
    TempDir install;
    fs::create_directories(install.path / "Sendefang");
    // What the program itself would use.
    ffmpeg::Settings settings =
        ffmpeg::program_settings(config::InstallPaths::for_program_folder(install.path / "Sendefang"));
    EXPECT_EQ(settings.ffmpeg_dir, install.path / "ffmpeg_bin");
    EXPECT_EQ(settings.ready_marker, install.path / "ffmpeg_bin" / ".ffmpeg_ready");
    EXPECT_EQ(settings.archive_url, BUILT_FFMPEG_URL);
    EXPECT_EQ(settings.archive_sha256, BUILT_FFMPEG_SHA256);
    EXPECT_TRUE(settings.ca_file.empty()) << "the program trusts the system's store";
    EXPECT_EQ(url_path(settings.archive_url).substr(url_path(settings.archive_url).size() - 20),
              "/Kistwerk/FFMPEG.zip");

    const std::string archive =
        ZipBuilder().folder("FFmpeg/").folder("FFmpeg/bin/").file("FFmpeg/bin/ffmpeg", read_file(SYSTEM_FFMPEG), 0100755).bytes();
    test_support::TestPki pki;
    test_support::LoopbackServer server(test_support::http_reply(200, "OK", archive, "application/zip"),
                                        {.tls = pki.server()});
    settings.archive_url = server.url(url_path(settings.archive_url));
    settings.archive_sha256 = platform::to_hex(platform::sha256(archive));
    settings.ca_file = pki.ca_file();

    PathGuard guard;
    const std::string start_path = (install.path / "no-ffmpeg-here").string();
    platform::set_environment("PATH", start_path);
    ASSERT_FALSE(platform::find_executable("ffmpeg"));

    ffmpeg::ProcessEnvironment env;
    RecordingUi ui;
    ffmpeg::ensure_ffmpeg(settings, ui, env);

    const fs::path bin = install.path / "ffmpeg_bin" / "FFmpeg" / "bin";
    ASSERT_EQ(ui.calls.size(), 6u);
    EXPECT_TRUE(ui.destroyed_last());
    EXPECT_TRUE(fs::is_regular_file(install.path / "ffmpeg_bin" / ".ffmpeg_ready"));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(platform::get_environment("PATH"), start_path + ":" + bin.string());
    const auto found = platform::find_executable("ffmpeg");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, bin / "ffmpeg");

    // The fetched ffmpeg, started by name through PATH, converts a file.
    write_file(install.path / "in.wav", tone_wav());
    const fs::path out = install.path / "downloads" / "Ton.mp3";
    fs::create_directories(out.parent_path());
    const int rc = spawn_ffmpeg_from_path({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                           "-protocol_whitelist", "file,pipe", "-i",
                                           "file:" + (install.path / "in.wav").string(), "-map", "0:a:0", "-vn",
                                           "-c:a", "libmp3lame", "-b:a", "192k", "-f", "mp3", "file:" + out.string()});
    ASSERT_EQ(rc, 0);
    const std::string mp3 = read_file(out);
    ASSERT_GT(mp3.size(), 1000u);
    const bool id3 = mp3.compare(0, 3, "ID3") == 0;
    const bool frame = static_cast<unsigned char>(mp3[0]) == 0xFF && (static_cast<unsigned char>(mp3[1]) & 0xE0) == 0xE0;
    EXPECT_TRUE(id3 || frame) << "an MP3 stream";

    // A download converted by the media downloader, with the ffmpeg the start resolved.
    const auto resolved = ffmpeg::resolve_ffmpeg(env);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, bin / "ffmpeg");
    test_support::LoopbackServer media(test_support::http_reply(200, "OK", tone_wav(), "audio/wav"),
                                       {.tls = pki.server()});
    download::Request request;
    request.url = media.url("/folge.wav");
    request.output = install.path / "downloads" / "Ton.ogg";
    request.format = "ogg";
    request.bitrate_kbps = "128";
    request.tags.title = "Ton";
    request.ca_file = pki.ca_file();
    request.ffmpeg = *resolved;
    EXPECT_EQ(download::download(request), download::Outcome::converted);
    const std::string ogg = read_file(request.output);
    ASSERT_GT(ogg.size(), 100u);
    EXPECT_EQ(ogg.substr(0, 4), "OggS");
    EXPECT_NE(ogg.find("vorbis"), std::string::npos);

    // The next start: PATH as the system gives it, the marker leads to the folder.
    platform::set_environment("PATH", start_path);
    RecordingUi next;
    ffmpeg::ensure_ffmpeg(settings, next, env);
    EXPECT_TRUE(next.calls.empty()) << "no dialog";
    EXPECT_EQ(server.requests().size(), 1u) << "nothing fetched";
    EXPECT_EQ(platform::find_executable("ffmpeg"), bin / "ffmpeg");
}

}  // namespace
