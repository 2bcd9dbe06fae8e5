#pragma once

// The media downloader: fetches one episode's address over HTTP(S) and
// converts the audio with the ffmpeg program into mp3, m4a or ogg.
// It runs synchronously on the calling thread, prints nothing, and throws
// platform::media::Error with a readable text on any failure. No file appears
// under the final name unless the conversion succeeded.

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace platform::media {

// Tags written into the converted file; empty ones are left out.
struct Tags {
    std::string title;
    std::string album;   // the show
    std::string artist;  // the station
    std::string date;    // YYYY-MM-DD
};

// One progress report. status is "downloading" (with the three texts) or,
// once the transfer is complete and before the conversion, "finished".
struct Progress {
    std::string status;
    std::string percent;  // e.g. " 42.3%"
    std::string speed;    // e.g. "1.20MiB/s"
    std::string eta;      // e.g. "00:12"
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

}  // namespace platform::media
