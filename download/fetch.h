#pragma once

// Fetching an episode into its part: the rest of what an earlier attempt
// brought, resumed with Range and If-Range, asked again after a wait when the
// transfer breaks off or the server is busy, started over when the server
// shows another resource. Runs on the job's thread at the network's pace; the
// conversion reads the part (conversion.h) and never holds the transfer back.

#include "download/media.h"
#include "download/part.h"
#include "platform/locked_file.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

namespace download {

class Feed;

// A reply without a length that brings more than this is a stream without
// end, when the record gives no duration to measure it by.
inline constexpr std::uint64_t kEndlessWithoutDuration = std::uint64_t(1) << 30;  // 1 GiB
// The bound for an episode of `duration_seconds`: three times what it needs at 320 kbit/s.
std::uint64_t endless_bound(double duration_seconds);

// Turns byte counts into downloading reports, a few per second, with the
// speed over the last seconds.
class Reporter {
public:
    explicit Reporter(ProgressCallback callback);

    void update(std::uint64_t received, std::optional<std::uint64_t> total);
    // A transfer that starts (again) at this byte.
    void restart(std::uint64_t from);
    void finished(std::uint64_t received, std::optional<std::uint64_t> total);
    void waiting(std::uint64_t received, std::optional<std::uint64_t> total, std::chrono::milliseconds left,
                 long http_status, Reach reach);

private:
    using Clock = std::chrono::steady_clock;
    ProgressCallback _callback;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> _samples;
    Clock::time_point _last_report{};
    bool _reported = false;
    bool _reported_complete = false;
};

// The part as one episode holds it while it works on it.
struct Part {
    PartNames names;
    platform::LockedFile file;       // locked: no other window writes here
    std::optional<PartInfo> info;    // what the server said of the bytes
    std::uint64_t have = 0;          // bytes in the part
    std::optional<std::uint64_t> total;
    bool discard = false;  // what is there can never become the file
    std::string boot;      // this boot, for the record
    bool disk_full = false;  // the part could not be written for want of room

    // Flushes the bytes and then lets the record say so.
    void flush_record();
};

// Fetches from byte `part.have` until the resource is complete, telling
// `feed` as bytes arrive. Throws Error; part.discard says whether what is
// there is worth keeping, part.disk_full whether the disk was full.
void fetch_rest(const Request& request, Part& part, Reporter& reporter, Feed& feed);

}  // namespace download
