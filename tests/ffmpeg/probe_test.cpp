// What an existing file says of itself, read with ffmpeg alone: the address
// written as its comment and its length, in each format; nothing from a file
// that is not audio.
#include "ffmpeg/probe.h"

#include "ffmpeg/convert.h"
#include "tests/ffmpeg/real_ffmpeg.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(Probe, ReadsFfmpegsMetadataFile) {
    // After C++ has read the literal, the title line is T\=1\;\#x: a backslash makes the next
    // character part of the value. The artist's backslash stands before a line break, so the value
    // runs on into the next line. Lines that begin with ";" or "#" are comments, and the key
    // COMMENT must match "comment" whatever its case.
    const std::string file = ";FFMETADATA1\n"
                             "title=T\\=1\\;\\#x\n"
                             "; a comment=no\n"
                             "# comment=no\n"
                             "COMMENT=https://www.ardaudiothek.de/episode/a\\=b/1/\n"
                             "artist=zwei\\\nZeilen\n"
                             "[CHAPTER]\n"
                             "album=im Kapitel\n";
    const struct {
        std::string key;
        std::optional<std::string> value;
    } cases[] = {
        {"title", "T=1;#x"},
        {"comment", "https://www.ardaudiothek.de/episode/a=b/1/"},
        {"artist", "zwei\nZeilen"},
        {"album", std::nullopt},  // a chapter's, not the file's
        {"date", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ffmpeg::ffmetadata_value(file, c.key), c.value) << c.key;
    // Without the ;FFMETADATA1 line at its head a text is not a metadata file, and no key is found
    // in it.
    EXPECT_EQ(ffmpeg::ffmetadata_value("title=ohne Kopf\n", "title"), std::nullopt);
    // A key with an empty value gives "", not std::nullopt, and the last line needs no line break.
    EXPECT_EQ(ffmpeg::ffmetadata_value(";FFMETADATA1\ncomment=", "comment"), "");
}

TEST(Probe, ReadsTheLengthFromTheInputsDescription) {
    // The length counts on a line indented by two spaces. The title in the first row holds
    // "Duration: 09:09:09.00" inside a value, and the fourth row has the word indented by four, so
    // neither is taken. 01:02:03.50 is 3600 + 120 + 3.5 = 3723.5 seconds.
    const struct {
        std::string output;
        std::optional<double> seconds;
    } cases[] = {
        {"Input #0, mp3, from 'file:a.mp3':\n  Metadata:\n    title           : Duration: 09:09:09.00, x\n"
         "  Duration: 00:00:05.04, start: 0.025057, bitrate: 128 kb/s\n",
         5.04},
        {"  Duration: 01:02:03.50, start: 0.000000, bitrate: 83 kb/s\n", 3723.5},
        {"Input #0, ogg, from 'file:a.ogg':\n  Duration: N/A, start: 0.000000, bitrate: N/A\n", std::nullopt},
        {"    Duration: 00:00:05.00, in a value\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const std::optional<double> seconds = ffmpeg::duration_of(c.output);
        // Compared first and as an ASSERT, so the values below are read only when both sides have
        // one.
        ASSERT_EQ(seconds.has_value(), c.seconds.has_value());
        if (seconds) {
            EXPECT_DOUBLE_EQ(*seconds, *c.seconds);
        }
    }
}

TEST(Probe, ReadsTheTimeOfFfmpegsLastReport) {
    // Reports follow each other with a carriage return, not a line break. In the first row the
    // later one wins: 00:06:37.12 is 6 * 60 + 37.12 = 397.12 seconds, while the earlier
    // 00:01:00.00 and the 00:12:39.00 of the input's description are ignored.
    const struct {
        std::string output;
        std::optional<double> seconds;
    } cases[] = {
        {"Input #0, mp3, from 'file:a.mp3':\n  Duration: 00:12:39.00, start: 0.025057, bitrate: 128 kb/s\n"
         "size=N/A time=00:01:00.00 bitrate=N/A speed=1e+03x    \rsize=N/A time=00:06:37.12 bitrate=N/A speed=1e+04x    \n"
         "video:0kB audio:6211kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: unknown\n",
         397.12},
        {"size=N/A time=01:02:03.50 bitrate=N/A speed=2e+04x    \n", 3723.5},
        // A tag's value is indented; no report is not a length.
        {"  Metadata:\n    comment         : size=1 time=09:00:00.00\n", std::nullopt},
        {"size=N/A time=N/A bitrate=N/A speed=N/A    \n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const std::optional<double> seconds = ffmpeg::last_report_time(c.output);
        ASSERT_EQ(seconds.has_value(), c.seconds.has_value());
        if (seconds) {
            // The tolerance leaves room for rounding when hours, minutes and seconds are added up.
            EXPECT_NEAR(*seconds, *c.seconds, 1e-9);
        }
    }
}

// A cut mp3 still claims the whole length in its first frame; what it holds
// is read through to its last packet.
TEST(Probe, MeasuresTheAudioACutFileHolds) {
    REQUIRE_REAL_FFMPEG();
    const fs::path ffmpeg = *ffmpeg_test::real_ffmpeg();
    test_support::TempDir dir;
    const fs::path whole = dir.path / "ganz.mp3", half = dir.path / "halb.mp3";
    ffmpeg_test::make_noise(whole, "mp3", 12);
    const std::string bytes = ffmpeg_test::read_bytes(whole);
    // Cutting the bytes in half leaves about half the audio, hence the 6 of 12 seconds expected
    // below.
    ffmpeg_test::write_bytes(half, bytes.substr(0, bytes.size() / 2));

    ASSERT_TRUE(ffmpeg::probe(ffmpeg, half).duration_seconds);
    // The cut file still reports the whole length here; the gap to measured_duration is the point
    // of the test.
    EXPECT_NEAR(*ffmpeg::probe(ffmpeg, half).duration_seconds, 12, 0.5);
    const std::optional<double> measured_half = ffmpeg::measured_duration(ffmpeg, half);
    ASSERT_TRUE(measured_half);
    EXPECT_NEAR(*measured_half, 6, 0.5);
    const std::optional<double> measured_whole = ffmpeg::measured_duration(ffmpeg, whole);
    ASSERT_TRUE(measured_whole);
    EXPECT_NEAR(*measured_whole, 12, 0.5);

    // Neither a file without audio nor a program that does not exist raises an exception: both
    // give an empty result.
    ffmpeg_test::write_bytes(dir.path / "text.mp3", std::string(4096, 'x'));
    EXPECT_FALSE(ffmpeg::measured_duration(ffmpeg, dir.path / "text.mp3"));
    EXPECT_FALSE(ffmpeg::measured_duration(dir.path / "kein-ffmpeg", whole));
}

// The temporary folder probe() writes ffmpeg's metadata file into, on POSIX
// one of the test's own, which must be left empty.
class OwnTemporaryFolder {
public:
    // POSIX programs and std::filesystem::temp_directory_path() look to TMPDIR for the temporary
    // folder. The object must therefore exist before the first probe() whose files it is to catch.
    OwnTemporaryFolder() {
#ifndef _WIN32
        env_.set("TMPDIR", dir_.path.string());
#endif
    }
    // The body runs before the members are destroyed, so the folder is still there to be listed.
    // ADD_FAILURE does not stop the loop, and each file left behind is named.
    ~OwnTemporaryFolder() {
        for (const auto& entry : fs::directory_iterator(dir_.path))
            ADD_FAILURE() << "probe() left " << entry.path().filename().string() << " behind";
    }

private:
    // Declared before env_, so it is destroyed after it: the folder outlives the variable that
    // points to it.
    test_support::TempDir dir_{"sendefang-probe-tmp"};
#ifndef _WIN32
    test_support::ScopedEnv env_;
#endif
};

#ifndef _WIN32
// ffprobe's reading of the comment, of the container or (Ogg) of the stream.
std::string ffprobe_comment(const fs::path& file) {
    // Both tag levels are asked for, since Ogg keeps the comment with the stream. The two output
    // options strip section lines and key names, which leaves the bare value. The single quotes
    // keep a name with spaces, such as "Größe – Folge.mp3", one argument.
    const std::string command = "ffprobe -v error -show_entries format_tags=comment:stream_tags=comment "
                                "-of default=noprint_wrappers=1:nokey=1 '" + file.string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    // A failure gives an empty text, which the caller's comparison with the address then reports.
    if (!pipe) return {};
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}
#endif

TEST(Probe, TheAddressWrittenIsReadBackInEachFormat) {
    REQUIRE_REAL_FFMPEG();
    const fs::path ffmpeg = *ffmpeg_test::real_ffmpeg();
    test_support::TempDir dir;
    // Lives to the end of the test, so it covers each probe() call below.
    const OwnTemporaryFolder temporary;
    const fs::path source = dir.path / "quelle.mp3";
    ffmpeg_test::make_noise(source, "mp3", 6);
    // Holds ";", "=" and "#", the characters ffmpeg's metadata file escapes, so an escape left in
    // place would show in the comparison.
    const std::string url = "https://www.ardaudiothek.de/episode/hoerspiel/folge-1;x=2#3/12345678/";
    for (const std::string format : {"mp3", "m4a", "ogg"}) {
        SCOPED_TRACE(format);
        const fs::path output = dir.path / ("Größe – Folge." + format);
        ffmpeg::convert_file(ffmpeg, source, output, {format, "128", {"Titel", "Sendung", "Sender", "2024-05-01", url}});
#ifndef _WIN32
        // ffprobe is a second reader, independent of probe(): a mistake made alike in writing and
        // reading back could not pass here.
        EXPECT_EQ(ffprobe_comment(output), url);
#endif
        const ffmpeg::Probe probe = ffmpeg::probe(ffmpeg, output);
        EXPECT_EQ(probe.comment, url);
        ASSERT_TRUE(probe.duration_seconds);
        EXPECT_NEAR(*probe.duration_seconds, 6.0, 0.5);
    }
    // Without an address there is no comment.
    const fs::path plain = dir.path / "ohne.ogg";
    // An empty address must not leave a comment, yet the length is still read.
    ffmpeg::convert_file(ffmpeg, source, plain, {"ogg", "96", {"Titel", "", "", "", ""}});
    EXPECT_EQ(ffmpeg::probe(ffmpeg, plain).comment, "");
    EXPECT_TRUE(ffmpeg::probe(ffmpeg, plain).duration_seconds);
}

TEST(Probe, SaysNothingOfWhatIsNotAudio) {
    REQUIRE_REAL_FFMPEG();
    const fs::path ffmpeg = *ffmpeg_test::real_ffmpeg();
    test_support::TempDir dir;
    const OwnTemporaryFolder temporary;
    std::string text;
    for (int i = 0; i < 100; ++i) text += "comment=https://nicht.da/\n";
    // The text has the form of ffmpeg's own metadata file, a format ffmpeg can recognise by its
    // first line. Even so probe() must report neither comment nor length.
    ffmpeg_test::write_bytes(dir.path / "text.mp3", ";FFMETADATA1\n" + text);
    ffmpeg_test::write_bytes(dir.path / "leer.mp3", "");
    // "fehlt.mp3" is not created: a missing file is treated like an unreadable one and gives an
    // empty Probe.
    for (const fs::path& file : {dir.path / "text.mp3", dir.path / "leer.mp3", dir.path / "fehlt.mp3"}) {
        SCOPED_TRACE(file.filename().string());
        const ffmpeg::Probe probe = ffmpeg::probe(ffmpeg, file);
        EXPECT_EQ(probe.comment, "");
        EXPECT_FALSE(probe.duration_seconds);
    }
    // Nor when ffmpeg cannot be started.
    EXPECT_EQ(ffmpeg::probe(dir.path / "kein-ffmpeg", dir.path / "text.mp3").comment, "");
}

}  // namespace
