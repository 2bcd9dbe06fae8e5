#pragma once

// One episode's audio: fetched over HTTP(S) into a part file that survives
// a cut transfer, a busy server and the end of the program (fetch.h), then
// converted by ffmpeg/ into mp3, m4a or ogg from that part (conversion.h).
// The fetch runs on the calling thread; the conversion runs as a task of the
// job's Conversions, so the next episode's download need not wait for it.
// Nothing is printed. No file appears under the final name unless the
// conversion succeeded. What arrived is kept for the next job unless the
// server says the resource is gone or another one, the disk is full, or
// ffmpeg cannot read it. One process at a time works on a part (it is locked,
// and a lock file beside it says by whom).

#include "ffmpeg/convert.h"
#include "platform/files.h"
#include "platform/locked_file.h"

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

// Why a waiting transfer waits, when it is not the server's status.
enum class Reach {
    broke_off,           // the connection broke off or stalled
    server_unreachable,  // the server could not be reached
    proxy_unreachable,   // the proxy on the way could not be reached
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
    Reach reach = Reach::broke_off;
    // downloading: above 0 when no byte has come for so long (reported once a
    // second then); the speed and time left mean nothing meanwhile.
    std::chrono::milliseconds quiet{0};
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
    // A transfer that receives nothing for this long, or that starts again
    // after a wait, says how long nothing has come instead of its speed.
    std::chrono::milliseconds quiet_after{5000};
    // How the waits between attempts are spent; empty: the thread sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
    // The record's length of the audio (0: unknown): an existing file of
    // another length is another episode, and a reply without a length that
    // runs far beyond it is a live stream.
    double duration_seconds = 0;
    // Asked before `output`, or a numbered name instead of it, is taken: false
    // when another row of the same job has it. Empty: every name is free.
    // Asked on the conversion's thread too, when a file took the name meanwhile.
    std::function<bool(const std::filesystem::path&)> claim;
    // How the folder compares names (the job asks it once); empty: asked here.
    std::optional<platform::NameCase> name_case;
    // How the part is locked (tests stand in for folders whose locks fail).
    platform::LockOptions locks;
};

enum class Outcome {
    converted,        // fetched and converted into `output`
    already_present,  // `output` existed, nothing was fetched
};

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Conversions;

// "Name (2).mp3": the name of the n-th episode that would be saved as `output`.
std::filesystem::path numbered(const std::filesystem::path& output, int n);
// So many episodes of one name at most.
inline constexpr int kMaxNumbered = 99;

// How an episode ended: its outcome, or why it failed (German).
struct Result {
    std::optional<Outcome> outcome;
    std::string error;
    bool disk_full = false;  // it failed for want of room on the disk
};
using Done = std::function<void(const Result&)>;

// Fetches on the calling thread and hands the conversion to `conversions`;
// `done` is called once, on whichever thread ends the episode. Never throws
// for a failure of the episode.
void download(const Request& request, Conversions& conversions, const Done& done);

// The whole episode on the calling thread (and a conversion thread of its
// own); throws Error. Removes what earlier jobs left in the folder first.
Outcome download(const Request& request);

}  // namespace download
