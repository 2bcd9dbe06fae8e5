#pragma once

// The conversion by the ffmpeg program: the codec of each format, the
// argument list in its safe form, a conversion fed from a file that is still
// growing, and one from a complete file.

#include "platform/files.h"
#include "platform/subprocess.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ffmpeg {

// Tags written into the converted file; empty ones are left out.
struct Tags {
    std::string title;
    std::string album;   // the show
    std::string artist;  // the station
    std::string date;    // YYYY-MM-DD
    std::string url{};   // the episode's address, as the comment (ffmpeg/probe.h reads it back)
};

// What a conversion makes.
struct Target {
    std::string format;        // "mp3", "m4a" or "ogg"
    std::string bitrate_kbps;  // "96" ... "320"
    Tags tags;
};

// Whether the same conversion can succeed another time.
enum class Fault {
    input,     // ffmpeg cannot read the source itself (not audio, no audio stream): the same bytes fail again
    settings,  // anything else: this ffmpeg cannot make the format at this bitrate (its encoder is
               // missing or refuses them) or failed for a reason it did not name; it fails again so
    no_space,  // the disk is full: it may pass once there is room
    system,    // the system refused otherwise (no permission, a read-only drive, a folder gone)
};

// What went wrong with a conversion; what() is German.
class ConversionError : public std::runtime_error {
public:
    explicit ConversionError(const std::string& what, Fault fault = Fault::settings)
        : std::runtime_error(what), fault_(fault) {}
    Fault fault() const { return fault_; }
    bool input_fault() const { return fault_ == Fault::input; }

private:
    Fault fault_;
};

struct Codec {
    std::vector<std::string> args;
    std::string muxer;
};

// Throws ConversionError for a format it does not know.
Codec codec_for(const std::string& format, const std::string& kbps);

// The safe form: ffmpeg may only open files and pipes, and every path carries
// the file: prefix, so no part of a name is read as a protocol or an option.
// `input` is "pipe:0" or a "file:" path.
std::vector<std::string> ffmpeg_args(const std::filesystem::path& ffmpeg, const std::string& input,
                                     const std::filesystem::path& output, const Target& target);

// Why ffmpeg failed, from its error output: "ffmpeg: " and a German sentence
// for the common faults with ffmpeg's own line in parentheses, else its last
// line, else its exit code. `input` is the name given to -i ("pipe:0" or a
// "file:" path; empty: any name in that form). Fault::input only comes from
// ffmpeg's fatal lines: the input itself named as unreadable, or no audio
// stream. A damaged frame that ffmpeg reports and skips is no such line.
struct Failure {
    std::string text;
    Fault fault = Fault::settings;
};
Failure explain_failure(std::string_view error_output, int code, std::string_view input = {});

// Whether ffmpeg made its output whole: it ended with 0 and reported no
// failure to write it (ffmpeg 5.1 ends with 0 when the disk fills under an
// Ogg file).
bool succeeded(std::string_view error_output, int code);

// Whether ffmpeg can read the source as a stream from its first bytes: MPEG
// audio (mp3, with or without an ID3 tag), AAC in ADTS, and Ogg. An MP4 file
// may keep its index at the end and needs the whole file.
bool streamable(std::string_view head);

// Converts while the download goes on: a thread reads the growing source
// file and feeds it to ffmpeg's standard input. The file stays the source
// of truth, so a resumed transfer goes on feeding, and a failed attempt
// leaves the whole file for a conversion from it.
class StreamConversion {
public:
    // Starts ffmpeg on the calling thread (the child lives as long as that thread).
    // Throws std::runtime_error with the German sentence when it cannot be started.
    StreamConversion(const std::filesystem::path& ffmpeg, const std::filesystem::path& source,
                     const std::filesystem::path& output, const Target& target);
    ~StreamConversion() { abandon(); }
    StreamConversion(const StreamConversion&) = delete;
    StreamConversion& operator=(const StreamConversion&) = delete;

    // So many bytes of the source are in the file now.
    void available(std::uint64_t bytes);
    // Stops the attempt; its output is worthless.
    void abandon();
    // The source is complete: feeds the rest and waits for ffmpeg. True when
    // it converted the stream.
    bool finish();

private:
    void feed();

    platform::subprocess::Process process_;
    platform::File source_;
    std::thread feeder_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t available_ = 0;
    bool complete_ = false;
    bool abandoned_ = false;
    bool failed_ = false;
};

// Converts a complete file; throws ConversionError as explain_failure says when ffmpeg fails,
// std::runtime_error with the German sentence when it cannot be started.
void convert_file(const std::filesystem::path& ffmpeg, const std::filesystem::path& source,
                  const std::filesystem::path& output, const Target& target);

}  // namespace ffmpeg
