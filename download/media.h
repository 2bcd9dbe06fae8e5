#pragma once

// One episode's audio: fetched over HTTP(S) into a part file that survives
// a cut transfer, a busy server and the end of the program, then converted by
// ffmpeg/ into mp3, m4a or ogg. It runs synchronously on the calling thread,
// prints nothing, and throws download::Error with a readable text on any
// failure. No file appears under the final name unless the conversion
// succeeded. What arrived is kept for the next job unless the server says the
// resource is gone or another one, the disk is full, or ffmpeg cannot read it.

#include "ffmpeg/convert.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace download {

using Tags = ffmpeg::Tags;

enum class Stage {
    downloading,  // bytes arrive
    finished,     // the transfer is complete; the conversion comes next
    waiting,      // the transfer broke off or the server is busy: the next attempt comes after a wait
};

// One progress report, as numbers; download/job.h makes the texts.
struct Progress {
    Stage stage = Stage::downloading;
    std::uint64_t bytes = 0;              // of the resource, a resumed part's included
    std::optional<std::uint64_t> total;   // when the server said
    double bytes_per_second = 0;          // over the last seconds
    // waiting: how long until the next attempt (reported again each second),
    // and the busy server's status, 0 when the connection broke off.
    std::chrono::milliseconds retry_in{0};
    long http_status = 0;
};
using ProgressCallback = std::function<void(const Progress&)>;

struct Request {
    std::string url;                // http or https only
    std::filesystem::path output;   // the final file, extension included
    std::string format;             // "mp3", "m4a" or "ogg"
    std::string bitrate_kbps;       // "96" ... "320"
    Tags tags;
    ProgressCallback progress;      // may be empty
    std::string ca_file;            // PEM with the only CAs to trust; empty: the system store
    std::filesystem::path ffmpeg;   // absolute; resolved at start, never searched for here
    // A transfer that receives nothing for this long counts as cut off (and is resumed).
    std::chrono::milliseconds stall_timeout{30000};
    // How the waits between attempts are spent; empty: the thread sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
};

enum class Outcome {
    converted,        // fetched and converted into `output`
    already_present,  // `output` existed, nothing was fetched
};

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Outcome download(const Request& request);

}  // namespace download
