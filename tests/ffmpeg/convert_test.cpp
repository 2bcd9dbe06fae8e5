// The argument list ffmpeg is started with, and which sources it can read as a stream.
#include "ffmpeg/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing::ElementsAreArray;

TEST(Conversion, ArgumentsForEachFormatInTheSafeForm) {
    const struct {
        ffmpeg::Target target;
        std::string input;
        std::vector<std::string> expected;
    } cases[] = {
        {{"mp3", "128", {"Titel", "Sendung", "Sender", "2024-05-01"}},
         "pipe:0",
         {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist",
          "file,pipe", "-i", "pipe:0", "-map", "0:a:0", "-vn", "-c:a", "libmp3lame", "-b:a", "128k",
          "-id3v2_version", "3", "-metadata", "title=Titel", "-metadata", "album=Sendung", "-metadata",
          "artist=Sender", "-metadata", "date=2024-05-01", "-f", "mp3", "file:/ziel/-y.out"}},
        {{"m4a", "256", {"-metadata title=x", "", "", ""}},
         "file:/ziel/.part",
         {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist",
          "file,pipe", "-i", "file:/ziel/.part", "-map", "0:a:0", "-vn", "-c:a", "aac", "-b:a", "256k", "-movflags",
          "+faststart", "-metadata", "title=-metadata title=x", "-f", "ipod", "file:/ziel/-y.out"}},
        {{"ogg", "96", {}},
         "pipe:0",
         {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist",
          "file,pipe", "-i", "pipe:0", "-map", "0:a:0", "-vn", "-c:a", "libvorbis", "-b:a", "96k", "-minrate", "96k",
          "-maxrate", "96k", "-f", "ogg", "file:/ziel/-y.out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.format);
        EXPECT_THAT(ffmpeg::ffmpeg_args("/usr/bin/ffmpeg", c.input, fs::path("/ziel/-y.out"), c.target),
                    ElementsAreArray(c.expected));
    }
    EXPECT_THROW(ffmpeg::ffmpeg_args("/usr/bin/ffmpeg", "pipe:0", "/ziel/a.wav", {"wav", "128", {}}),
                 ffmpeg::ConversionError);
}

TEST(Conversion, WhichSourcesAreReadAsAStream) {
    const struct {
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
    for (const auto& c : cases) EXPECT_EQ(ffmpeg::streamable(c.head), c.streamable) << testing::PrintToString(c.head);
}

// ffmpeg's error output as it writes it: the German sentence for the common
// faults with ffmpeg's own line, and whether the source itself is at fault.
TEST(Conversion, FailuresInGermanWithFfmpegsLine) {
    const struct {
        const char* what;
        std::string output;
        std::string text;
        bool input_fault;
    } cases[] = {
        {"not audio", "pipe:0: Invalid data found when processing input\n",
         "ffmpeg: Die geladene Datei ist keine lesbare Audiodatei (pipe:0: Invalid data found when processing input)",
         true},
        {"not audio, from the file", "[mp3 @ 0x5610] Failed to read frame size\r\nfile:/z/.p: Invalid data found when processing input\r\n",
         "ffmpeg: Die geladene Datei ist keine lesbare Audiodatei (file:/z/.p: Invalid data found when processing input)",
         true},
        // The line that matters comes before ffmpeg's hint.
        {"no audio stream", "Stream map '0:a:0' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n",
         "ffmpeg: Die geladene Datei enthält keinen Ton (Stream map '0:a:0' matches no streams.)", true},
        {"no encoder", "Unknown encoder 'libmp3lame'\n",
         "ffmpeg: Diesem FFmpeg fehlt der Encoder für das gewählte Format (Unknown encoder 'libmp3lame')", false},
        {"no encoder, newer ffmpeg", "[aost#0:0 @ 0x55] Encoder not found\nError opening output files: Encoder not found\n",
         "ffmpeg: Diesem FFmpeg fehlt der Encoder für das gewählte Format ([aost#0:0 @ 0x55] Encoder not found)", false},
        {"the output cannot be written", "file:/z/.out: No space left on device\n",
         "ffmpeg: Auf dem Laufwerk ist kein Platz mehr (file:/z/.out: No space left on device)", false},
        {"anything else", "first\nsomething odd\n\n", "ffmpeg: something odd", false},
        {"nothing said", "", "ffmpeg endete mit Code 137", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ffmpeg::Failure failure = ffmpeg::explain_failure(c.output, 137);
        EXPECT_EQ(failure.text, c.text);
        EXPECT_EQ(failure.input_fault, c.input_fault);
    }
}

}  // namespace
