// The argument list ffmpeg is started with, which sources it can read as a
// stream, and how its failures are told: as tables, and with the real ffmpeg
// on damaged sources, unreadable ones and a full disk.
#include "ffmpeg/convert.h"

#include "tests/ffmpeg/real_ffmpeg.h"
#include "tests/platform/small_disk.h"
#include "tests/support/temp_dir.h"
#include "text/path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing::ElementsAreArray;

// Checks how a conversion is started, judged and explained. The table tests hand fixed values to
// ffmpeg_args, streamable, explain_failure and succeeded and start no process. The tests with the
// real ffmpeg make their own sources and then go one of two ways: convert_file, which throws a
// ConversionError with a sentence and a Fault, or StreamConversion, which is told how many bytes
// are there and returns false from finish when the output is not whole. Sources used by several
// tests are made once for the suite and deleted with it.
TEST(Conversion, ArgumentsForEachFormatInTheSafeForm) {
    // Some values are made to look like options: the output is named "-y.out" and a title reads
    // "-metadata title=x". Each must stay a single argument, and "file:" before a path keeps
    // ffmpeg from taking it for an option or another protocol. Empty tags leave out their
    // -metadata pair, so the m4a row carries a title only and the ogg row none.
    const struct {
        ffmpeg::Target target;
        std::string input;
        // The Ogg list first brings the sound to stereo at 44.1 or 48 kHz, because libvorbis
        // refuses some bitrates for other sources, and -minrate and -maxrate hold it to the
        // bitrate asked for. The m4a list uses +faststart, which moves the index to the front of
        // the file.
        std::vector<std::string> expected;
    } cases[] = {
        {{"mp3", "128", {"Titel", "Sendung", "Sender", "2024-05-01", "https://www.ardaudiothek.de/episode/a/1/"}},
         "pipe:0",
         {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist",
          "file,pipe", "-i", "pipe:0", "-map", "0:a:0", "-vn", "-c:a", "libmp3lame", "-b:a", "128k",
          "-id3v2_version", "3", "-metadata", "title=Titel", "-metadata", "album=Sendung", "-metadata",
          "artist=Sender", "-metadata", "date=2024-05-01", "-metadata",
          "comment=https://www.ardaudiothek.de/episode/a/1/", "-f", "mp3", "file:/ziel/-y.out"}},
        {{"m4a", "256", {"-metadata title=x", "", "", "", ""}},
         "file:/ziel/.part",
         {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist",
          "file,pipe", "-i", "file:/ziel/.part", "-map", "0:a:0", "-vn", "-c:a", "aac", "-b:a", "256k", "-movflags",
          "+faststart", "-metadata", "title=-metadata title=x", "-f", "ipod", "file:/ziel/-y.out"}},
        {{"ogg", "96", {}},
         "pipe:0",
         {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist",
          "file,pipe", "-i", "pipe:0", "-map", "0:a:0", "-vn", "-af",
          "aformat=sample_rates=44100|48000:channel_layouts=stereo", "-c:a", "libvorbis", "-b:a", "96k", "-minrate",
          "96k", "-maxrate", "96k", "-f", "ogg", "file:/ziel/-y.out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.format);
        EXPECT_THAT(ffmpeg::ffmpeg_args("/usr/bin/ffmpeg", c.input, fs::path("/ziel/-y.out"), c.target),
                    ElementsAreArray(c.expected));
    }
    // A format without an encoder entry is refused while the list is built, before there is a
    // process to clean up.
    EXPECT_THROW(ffmpeg::ffmpeg_args("/usr/bin/ffmpeg", "pipe:0", "/ziel/a.wav", {"wav", "128", {}}),
                 ffmpeg::ConversionError);
}

// The first bytes alone decide. For raw audio frames 0xFF is not enough, the next byte has to
// continue the sync bits: 0xFB (1111 1011) and 0xF1 (1111 0001) do, 0x1F (0001 1111) does not. A
// head too short to tell counts as not streamable.
TEST(Conversion, WhichSourcesAreReadAsAStream) {
    const struct {
        // Has to be a std::string, as the MP4 head begins with zero bytes that would end a C
        // string at once; its row gives the length 4 for the same reason.
        std::string head;
        bool streamable;
    } cases[] = {
        {"ID3\x03", true},
        {"OggS", true},
        {"\xff\xfb\x90\x64", true},   // MPEG audio frame
        {"\xff\xf1\x50\x80", true},   // AAC in ADTS
        {std::string("\0\0\0\x18", 4) + "ftyp", false},  // MP4: its index may come last
        {"RIFF", false},
        {"\xff\x1f", false},
        {"\xff", false},
        {"", false},
    };
    // PrintToString escapes bytes that cannot be printed, so the head of a failing row stays
    // readable.
    for (const auto& c : cases) EXPECT_EQ(ffmpeg::streamable(c.head), c.streamable) << testing::PrintToString(c.head);
}

// ffmpeg's error output as it writes it: the German sentence for the common
// faults with ffmpeg's own line, and whether the same conversion can pass
// another time.
// Only the fatal lines make it so: a damaged frame that ffmpeg skipped is
// told in the same words, after another name.
TEST(Conversion, FailuresInGermanWithFfmpegsLine) {
    // The "Invalid data" lines here name a stream and not the source. The text ends with a line
    // break so that rows can append the fatal lines directly.
    const std::string damaged_frames =
        "[aac @ 0x5567] Number of bands (57) exceeds limit (47).\n"
        "Error while decoding stream #0:0: Invalid data found when processing input\n"
        "[mp3float @ 0x559d] Header missing\n"
        "Error while decoding stream #0:0: Invalid data found when processing input\n";
    // Three of these lines tell of the full disk; the expected sentences quote the last one, about
    // closing the file.
    const std::string full_disk =
        "av_interleaved_write_frame(): No space left on device\n"
        "    Last message repeated 3 times\n"
        "Error writing trailer of file:/z/.x.out: No space left on device\n"
        "Error closing file file:/z/.x.out: No space left on device\n";
    const struct {
        const char* what;
        std::string output;
        // The name ffmpeg was given for its source, which decides whose fault a line is. For
        // "file:/z/.p" a complaint about "file:/z/other" is not the input's. With an empty name
        // the line for "pipe:0" is still accepted as the input's, yet the decoding errors of
        // damaged frames are not.
        std::string input;
        // A known fault gives a German sentence with ffmpeg's line in brackets. Otherwise the last
        // line that is not empty follows as it stands, so "first", "something odd" and a blank
        // line give "ffmpeg: something odd".
        std::string text;
        // The source's content gives input and a full disk no_space. Missing permission, a
        // read-only drive and a file that is not there give system. Encoder and bitrate trouble
        // gives settings, and so does whatever is not recognised.
        ffmpeg::Fault fault;
    } cases[] = {
        {"not audio", "pipe:0: Invalid data found when processing input\n", "pipe:0",
         "ffmpeg: Die geladene Datei ist keine lesbare Audiodatei (pipe:0: Invalid data found when processing input)",
         ffmpeg::Fault::input},
        {"not audio, from the file",
         "[mp3 @ 0x5610] Failed to read frame size\r\nfile:/z/.p: Invalid data found when processing input\r\n",
         "file:/z/.p",
         "ffmpeg: Die geladene Datei ist keine lesbare Audiodatei (file:/z/.p: Invalid data found when processing input)",
         ffmpeg::Fault::input},
        {"not audio, a name with a colon and a blank",
         "file:/z/a: b.part: Invalid data found when processing input\n", "file:/z/a: b.part",
         "ffmpeg: Die geladene Datei ist keine lesbare Audiodatei (file:/z/a: b.part: Invalid data found when "
         "processing input)",
         ffmpeg::Fault::input},
        {"noise taken for MPEG audio",
         "[mp3 @ 0x55f9] Failed to read frame size: Could not seek to 6023.\nfile:/z/.p: Invalid argument\n",
         "file:/z/.p", "ffmpeg: Die geladene Datei ist keine lesbare Audiodatei (file:/z/.p: Invalid argument)",
         ffmpeg::Fault::input},
        {"not audio, the input's name not given", "pipe:0: Invalid data found when processing input\n", "",
         "ffmpeg: Die geladene Datei ist keine lesbare Audiodatei (pipe:0: Invalid data found when processing input)",
         ffmpeg::Fault::input},
        // The same words of another file are not the input's.
        {"another file", "file:/z/other: Invalid data found when processing input\n", "file:/z/.p",
         "ffmpeg: file:/z/other: Invalid data found when processing input", ffmpeg::Fault::settings},
        {"damaged frames, then a full disk", damaged_frames + full_disk, "file:/z/.p",
         "ffmpeg: Auf dem Laufwerk ist kein Platz mehr (Error closing file file:/z/.x.out: No space left on device)",
         ffmpeg::Fault::no_space},
        {"damaged frames fed through the pipe, then a full disk", damaged_frames + full_disk, "pipe:0",
         "ffmpeg: Auf dem Laufwerk ist kein Platz mehr (Error closing file file:/z/.x.out: No space left on device)",
         ffmpeg::Fault::no_space},
        {"damaged frames and a full disk, the input's name not given", damaged_frames + full_disk, "",
         "ffmpeg: Auf dem Laufwerk ist kein Platz mehr (Error closing file file:/z/.x.out: No space left on device)",
         ffmpeg::Fault::no_space},
        {"damaged frames, then an odd end", damaged_frames + "Conversion failed!\n", "file:/z/.p",
         "ffmpeg: Conversion failed!", ffmpeg::Fault::settings},
        {"the output's folder is not writable", damaged_frames + "file:/z/x.out: Permission denied\n", "file:/z/.p",
         "ffmpeg: Keine Berechtigung (file:/z/x.out: Permission denied)", ffmpeg::Fault::system},
        {"the output's drive is read-only", "file:/z/x.out: Read-only file system\n", "file:/z/.p",
         "ffmpeg: Das Laufwerk ist schreibgeschützt (file:/z/x.out: Read-only file system)", ffmpeg::Fault::system},
        {"the input cannot be opened", "file:/z/.p: No such file or directory\n", "file:/z/.p",
         "ffmpeg: file:/z/.p: No such file or directory", ffmpeg::Fault::system},
        // The line that matters comes before ffmpeg's hint.
        {"no audio stream",
         "Stream map '0:a:0' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n", "file:/z/.p",
         "ffmpeg: Die geladene Datei enthält keinen Ton (Stream map '0:a:0' matches no streams.)",
         ffmpeg::Fault::input},
        {"no stream at all", "Output file #0 does not contain any stream\n", "pipe:0",
         "ffmpeg: Die geladene Datei enthält keinen Ton (Output file #0 does not contain any stream)",
         ffmpeg::Fault::input},
        {"no encoder", "Unknown encoder 'libmp3lame'\n", "pipe:0",
         "ffmpeg: Diesem FFmpeg fehlt der Encoder für das gewählte Format (Unknown encoder 'libmp3lame')",
         ffmpeg::Fault::settings},
        {"no encoder, newer ffmpeg",
         "[aost#0:0 @ 0x55] Encoder not found\nError opening output files: Encoder not found\n", "pipe:0",
         "ffmpeg: Diesem FFmpeg fehlt der Encoder für das gewählte Format ([aost#0:0 @ 0x55] Encoder not found)",
         ffmpeg::Fault::settings},
        // libvorbis refusing 320k for a mono source (ffmpeg 4.1 and 5.1; 7 names the stream first).
        {"the encoder refuses the bitrate",
         "[libvorbis @ 0x5584] encoder setup failed\nError initializing output stream 0:0 -- Error while opening "
         "encoder for output stream #0:0 - maybe incorrect parameters such as bit_rate, rate, width or height\n",
         "file:/z/.p",
         "ffmpeg: Der Encoder nimmt die gewählte Bitrate für diese Aufnahme nicht an (Error initializing output "
         "stream 0:0 -- Error while opening encoder for output stream #0:0 - maybe incorrect parameters such as "
         "bit_rate, rate, width or height)",
         ffmpeg::Fault::settings},
        {"the encoder refuses the bitrate, newer ffmpeg",
         "[aost#0:0/libvorbis @ 0x55] Error while opening encoder - maybe incorrect parameters such as bit_rate, "
         "rate, width or height\n",
         "pipe:0",
         "ffmpeg: Der Encoder nimmt die gewählte Bitrate für diese Aufnahme nicht an ([aost#0:0/libvorbis @ 0x55] "
         "Error while opening encoder - maybe incorrect parameters such as bit_rate, rate, width or height)",
         ffmpeg::Fault::settings},
        {"the output cannot be written", "file:/z/.out: No space left on device\n", "pipe:0",
         "ffmpeg: Auf dem Laufwerk ist kein Platz mehr (file:/z/.out: No space left on device)",
         ffmpeg::Fault::no_space},
        // What ffmpeg does not name may well come again.
        {"anything else", "first\nsomething odd\n\n", "pipe:0", "ffmpeg: something odd", ffmpeg::Fault::settings},
        {"nothing said", "", "pipe:0", "ffmpeg endete mit Code 137", ffmpeg::Fault::settings},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The exit code 137 is passed to every row but appears only in the one without output,
        // since a line from ffmpeg says more than a number.
        const ffmpeg::Failure failure = ffmpeg::explain_failure(c.output, 137, c.input);
        EXPECT_EQ(failure.text, c.text);
        EXPECT_EQ(failure.fault, c.fault);
    }
}

// ffmpeg 5.1 ends with 0 when the disk fills while it writes an Ogg file.
TEST(Conversion, SucceedsOnlyWithTheWholeOutputWritten) {
    // Exit code 0 is needed but not enough: a line about a packet, trailer or file that could not
    // be written turns it into a failure, while skipped frames do not. The last row fails by its
    // code alone.
    const struct {
        const char* what;
        std::string output;
        int code;
        bool succeeded;
    } cases[] = {
        {"silent", "", 0, true},
        {"damaged frames skipped",
         "[mp3float @ 0x55] Header missing\nError while decoding stream #0:0: Invalid data found when processing "
         "input\n",
         0, true},
        {"an Ogg file on a full disk",
         "Error writing trailer of file:/z/.x.out: No space left on device\n"
         "Error closing file file:/z/.x.out: No space left on device\n",
         0, false},
        {"a packet not written", "av_interleaved_write_frame(): Input/output error\n", 0, false},
        {"newer ffmpeg", "[out#0/ogg @ 0x55] Error writing trailer: No space left on device\n", 0, false},
        {"failed", "", 1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ffmpeg::succeeded(c.output, c.code), c.succeeded) << c.what;
}

// The real ffmpeg: sources with damaged frames, made once.
class RealConversion : public testing::Test {
protected:
    // Runs once before the suite's first test, so the long encoding is not repeated. Without
    // ffmpeg it returns early and sources_ stays null, so no test may get past SetUp to source()
    // in that case.
    static void SetUpTestSuite() {
        if (!ffmpeg_test::real_ffmpeg()) return;
        sources_ = new test_support::TempDir("sendefang-damaged");
        for (const char* format : {"mp3", "m4a"}) {
            const fs::path file = sources_->path / (std::string("damaged.") + format);
            // Long enough that its conversion outgrows the small disk.
            ffmpeg_test::make_noise(file, format, 40);
            ffmpeg_test::damage_frames(file);
        }
        // Undamaged and much shorter than the others, for the test in which only the end of the
        // output finds no room.
        ffmpeg_test::make_noise(sources_->path / "short.mp3", "mp3", 3);
    }
    // Deleting a null pointer does nothing, so this also fits the early return above.
    static void TearDownTestSuite() {
        delete sources_;
        sources_ = nullptr;
    }
    void SetUp() override { REQUIRE_REAL_FFMPEG(); }

    // Has to build the same name as SetUpTestSuite. The format is that of the source, not of the
    // conversion's target.
    static fs::path source(const std::string& format) { return sources_->path / ("damaged." + format); }
    static fs::path ffmpeg() { return *ffmpeg_test::real_ffmpeg(); }

    static inline test_support::TempDir* sources_ = nullptr;
};

// Converted in full onto a disk with room, the damage reported and skipped.
TEST_F(RealConversion, DamagedFramesAreSkipped) {
    test_support::TempDir out;
    for (const std::string source_format : {"mp3", "m4a"}) {
        SCOPED_TRACE(source_format);
        // The fixture does what it is for: ffmpeg tells of the damage and goes on.
        const ffmpeg_test::Run run = ffmpeg_test::run_ffmpeg(
            {"-loglevel", "error", "-i", "file:" + text::path_to_utf8(source(source_format)), "-f", "null", "-"});
        EXPECT_EQ(run.code, 0);
        // The words that mark an unreadable source turn up here in a run that ended with 0.
        // explain_failure and succeeded therefore have to look at which name stands before them.
        EXPECT_THAT(run.error_output, testing::HasSubstr(": Invalid data found when processing input"));
        // Spelled out as std::string because the list holds plain character pointers, and "x." +
        // format would not compile with two of those.
        for (const std::string format : {"mp3", "m4a", "ogg"}) {
            SCOPED_TRACE(format);
            const fs::path output = out.path / ("x." + format);
            EXPECT_NO_THROW(ffmpeg::convert_file(ffmpeg(), source(source_format), output, {format, "128", {}}));
            // A conversion that stopped at the first damaged frame would leave a small file, so
            // the size is checked besides the missing exception.
            EXPECT_GT(fs::file_size(output), 100'000u);
        }
    }
}

// A complete download with a few damaged frames converted onto a full disk:
// the disk is at fault, not the download, which must be kept.
TEST_F(RealConversion, DamagedFramesOntoAFullDiskAreTheDisksFault) {
    const test_support::SmallDisk disk;
    // The text is empty when the small disk can be used; otherwise it holds the reason, which
    // becomes the message of the skipped test.
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const fs::path output = disk.path / ".sendefang-0123456789abcdef.out";
    for (const std::string source_format : {"mp3", "m4a"}) {
        for (const std::string format : {"mp3", "m4a", "ogg"}) {
            SCOPED_TRACE(source_format + " into " + format);
            // Gives back the space taken by the round before, so each pair of formats meets the
            // same amount of room.
            fs::remove(output);
            try {
                ffmpeg::convert_file(ffmpeg(), source(source_format), output, {format, "256", {}});
                // Reached only when nothing was thrown. ADD_FAILURE notes it and goes on, so the
                // other formats still get their turn.
                ADD_FAILURE() << "the conversion onto a full disk succeeded";
            } catch (const ffmpeg::ConversionError& e) {
                EXPECT_THAT(e.what(), testing::StartsWith("ffmpeg: Auf dem Laufwerk ist kein Platz mehr ("));
                // The closing bracket is part of the check: ffmpeg's line must be quoted to its
                // end.
                EXPECT_THAT(e.what(), testing::HasSubstr("No space left on device)"));
                EXPECT_EQ(e.fault(), ffmpeg::Fault::no_space) << e.what();
            }
        }
    }
    // Fed through the pipe as it arrives: not counted as converted.
    for (const std::string format : {"mp3", "m4a", "ogg"}) {
        SCOPED_TRACE("mp3 through the pipe into " + format);
        fs::remove(output);
        // Only the MP3 source goes this way, since an MP4 file may keep its index at the end and
        // cannot be read as a stream.
        ffmpeg::StreamConversion stream(ffmpeg(), source("mp3"), output, {format, "256", {}});
        // The source is already complete, so one call announces all its bytes.
        stream.available(fs::file_size(source("mp3")));
        // A failed conversion comes back as false here, where convert_file would throw.
        EXPECT_FALSE(stream.finish());
    }
}

// Room for less than ffmpeg's last buffer: its last write fails, and it
// still ends with 0.
TEST_F(RealConversion, ADiskThatFillsAtTheEndFailsTheConversion) {
    const test_support::SmallDisk disk;
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const fs::path filler = disk.path / "filler";
    {
        // The braces close the file before it is shortened below.
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'x');
        // Without the flush, write could succeed by filling the stream's buffer alone, and the
        // full disk would be noticed late. The loop ends as soon as either of the two fails.
        while (out.write(block.data(), block.size()) && out.flush()) {
        }
    }
    // Frees 8192 bytes, the size of two blocks: room for ffmpeg to begin its output but not to
    // finish it.
    fs::resize_file(filler, fs::file_size(filler) - 8 * 1024);
    const fs::path output = disk.path / ".sendefang-0123456789abcdef.out";
    const fs::path short_source = sources_->path / "short.mp3";
    for (const std::string format : {"mp3", "m4a", "ogg"}) {
        SCOPED_TRACE(format);
        fs::remove(output);
        // Runs ffmpeg directly first, to show that the premise holds: it ends with 0 although the
        // output is cut off. Should another ffmpeg report this itself, the check below says so,
        // and the conversion code is not to blame.
        const ffmpeg_test::Run run = ffmpeg_test::run_ffmpeg(
            {"-loglevel", "error", "-i", "file:" + text::path_to_utf8(short_source), "-c:a",
             format == "mp3" ? "libmp3lame" : format == "m4a" ? "aac" : "libvorbis", "-f",
             format == "m4a" ? "ipod" : format, "file:" + text::path_to_utf8(output)});
        EXPECT_EQ(run.code, 0) << "ffmpeg now fails this itself: " << run.error_output;
        // The run above has used up the free space, so its output has to go before convert_file
        // can meet the same conditions.
        fs::remove(output);
        try {
            ffmpeg::convert_file(ffmpeg(), short_source, output, {format, "128", {}});
            ADD_FAILURE() << "converted onto a full disk";
        } catch (const ffmpeg::ConversionError& e) {
            // As ffmpeg ended with 0 in the same situation, the failure can be recognised only
            // from the lines it wrote.
            EXPECT_THAT(e.what(), testing::StartsWith("ffmpeg: Auf dem Laufwerk ist kein Platz mehr ("));
            EXPECT_EQ(e.fault(), ffmpeg::Fault::no_space) << e.what();
        }
        fs::remove(output);
        ffmpeg::StreamConversion stream(ffmpeg(), short_source, output, {format, "128", {}});
        stream.available(fs::file_size(short_source));
        // The way through the pipe must not trust the exit code either.
        EXPECT_FALSE(stream.finish());
    }
}

// Every offered bitrate makes an Ogg file from every source, whatever its
// channels and sample rate: libvorbis alone refuses 256k and 320k for mono
// and most of them at 22.05 kHz.
struct OggSource {
    int channels;
    int rate;
};
// Each test gets one source and one bitrate; six of each make 36 tests. kSources is public because
// the instantiation below names it from outside the class.
class OggFromAnySource : public testing::TestWithParam<std::tuple<OggSource, int>> {
protected:
    static void SetUpTestSuite() {
        if (!ffmpeg_test::real_ffmpeg()) return;
        sources_ = new test_support::TempDir("sendefang-ogg-sources");
        for (const OggSource source : kSources) {
            // Two seconds of pink noise at the source's rate, with -ac setting the channels.
            // Uncompressed WAV keeps channels and rate as the only differences between the
            // sources.
            const ffmpeg_test::Run run = ffmpeg_test::run_ffmpeg(
                {"-loglevel", "error", "-f", "lavfi", "-i",
                 "anoisesrc=d=2:c=pink:a=0.4:r=" + std::to_string(source.rate), "-ac",
                 std::to_string(source.channels), "-c:a", "pcm_s16le", "-f", "wav",
                 "file:" + text::path_to_utf8(path(source))});
            ASSERT_EQ(run.code, 0) << run.error_output;
        }
    }
    static void TearDownTestSuite() {
        delete sources_;
        sources_ = nullptr;
    }
    void SetUp() override { REQUIRE_REAL_FFMPEG(); }

    // Gives each source its own name, such as "1-22050.wav". Both the setup that writes the files
    // and the test that reads them go through here, so the names cannot drift apart.
    static fs::path path(const OggSource& source) {
        return sources_->path / (std::to_string(source.channels) + "-" + std::to_string(source.rate) + ".wav");
    }

public:
    static constexpr OggSource kSources[] = {{1, 22050}, {1, 44100}, {1, 48000}, {2, 22050}, {2, 44100}, {2, 48000}};

private:
    static inline test_support::TempDir* sources_ = nullptr;
};

TEST_P(OggFromAnySource, TakesTheBitrate) {
    const auto [source, kbps] = GetParam();
    test_support::TempDir out;
    const fs::path output = out.path / "x.ogg";
    EXPECT_NO_THROW(ffmpeg::convert_file(*ffmpeg_test::real_ffmpeg(), path(source), output,
                                         {"ogg", std::to_string(kbps), {}}));
    // Two seconds at the bitrate asked for, not a smaller one the encoder fell back to.
    ASSERT_TRUE(fs::exists(output));
    // Three quarters of the nominal size leaves room for the encoder's variation. At 96k that is 2
    // * 96 * 1000 / 8 = 24000 bytes, so more than 18000 are asked for; at 320k it is 60000, which
    // a fall back to 192k with about 48000 would miss.
    EXPECT_GT(fs::file_size(output), 2u * kbps * 1000 / 8 * 3 / 4);
}

// Builds names such as "mono_22050Hz_96k". GoogleTest accepts only letters, digits and underscores
// here and wants each name once, so both the source and the bitrate have to be in it.
std::string ogg_case_name(const testing::TestParamInfo<OggFromAnySource::ParamType>& info) {
    const OggSource source = std::get<0>(info.param);
    return (source.channels == 1 ? std::string("mono_") : std::string("stereo_")) + std::to_string(source.rate) +
           "Hz_" + std::to_string(std::get<1>(info.param)) + "k";
}

INSTANTIATE_TEST_SUITE_P(EveryOfferedBitrate, OggFromAnySource,
                         testing::Combine(testing::ValuesIn(OggFromAnySource::kSources),
                                          testing::Values(96, 128, 160, 192, 256, 320)),
                         ogg_case_name);

// What ffmpeg cannot read at all is the input's fault; a missing input is not.
TEST(Conversion, AnUnreadableInputIsTheInputsFault) {
    // Stands in the test itself, as this suite has no fixture whose SetUp could do it.
    REQUIRE_REAL_FFMPEG();
    const fs::path ffmpeg = *ffmpeg_test::real_ffmpeg();
    test_support::TempDir dir;
    std::string text;
    for (int i = 0; i < 200; ++i) text += "Dies ist keine Audiodatei, nur Text.\n";
    ffmpeg_test::write_bytes(dir.path / "text.part", text);
    std::string noise(20000, '\0');
    // The fixed seed gives the same 20000 bytes in every run, so the result cannot depend on a
    // chance frame header that appears only now and then.
    std::mt19937 random(7);
    for (char& c : noise) c = static_cast<char>(random());
    ffmpeg_test::write_bytes(dir.path / "noise.part", noise);
    // A file that ffmpeg reads without trouble but that holds a picture and no sound, so it
    // reaches the sentence about missing audio and not the one about an unreadable file.
    const ffmpeg_test::Run video = ffmpeg_test::run_ffmpeg(
        {"-loglevel", "error", "-f", "lavfi", "-i", "testsrc=d=1", "-c:v", "mpeg4", "-f", "mp4",
         "file:" + text::path_to_utf8(dir.path / "video.part")});
    ASSERT_EQ(video.code, 0) << video.error_output;
    const struct {
        const char* name;
        const char* sentence;
        bool input_fault;
    } cases[] = {
        {"text.part", "ffmpeg: Die geladene Datei ist keine lesbare Audiodatei (file:", true},
        {"noise.part", "ffmpeg: Die geladene Datei ist keine lesbare Audiodatei (file:", true},
        {"video.part", "ffmpeg: Die geladene Datei enthält keinen Ton (", true},
        {"missing.part", "ffmpeg: file:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ffmpeg::convert_file(ffmpeg, dir.path / c.name, dir.path / "x.out", {"mp3", "128", {}});
            ADD_FAILURE() << "converted";
        } catch (const ffmpeg::ConversionError& e) {
            // Only the beginning is compared, because the rest quotes ffmpeg's line, for some rows
            // with a path in the temporary directory.
            EXPECT_THAT(e.what(), testing::StartsWith(c.sentence));
            EXPECT_EQ(e.input_fault(), c.input_fault) << e.what();
        }
    }
}

// An ffmpeg that cannot be started is told in the user's words, the system's kept.
TEST(Conversion, AnFfmpegThatCannotStartIsToldInGerman) {
    test_support::TempDir dir;
    // Nothing is put into the directory, so the source is missing as well; the message still has
    // to name the program that could not be started.
    const fs::path missing = dir.path / "ffmpeg.exe";
    const std::string sentence = text::path_to_utf8(missing) + " konnte nicht gestartet werden: ";
    const ffmpeg::Target target{"mp3", "128", {}};
    // Caught as std::runtime_error, so a failed start is not required to carry a Fault: ffmpeg
    // never ran and there is no output to judge.
    try {
        ffmpeg::convert_file(missing, dir.path / "a.part", dir.path / "a.out", target);
        ADD_FAILURE() << "converted";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), testing::StartsWith(sentence));
        // The sentence ends with a colon and a blank, so a longer message must have something
        // after them.
        EXPECT_GT(std::string(e.what()).size(), sentence.size()) << "the system's text is lost";
    }
    try {
        // The constructor already throws when the program cannot be started; this is not left for
        // finish to report.
        ffmpeg::StreamConversion stream(missing, dir.path / "a.part", dir.path / "a.out", target);
        ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), testing::StartsWith(sentence));
    }
}

}  // namespace
