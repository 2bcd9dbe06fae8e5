#pragma once

// Fetching an episode into its part: the rest of what an earlier attempt
// brought, resumed with Range and If-Range, asked again after a wait when the
// transfer breaks off or the server is busy, started over when the server
// shows another resource or has no validator to show it is the same one. A
// reply without a length is whole only when its audio is as long as the
// record says. Runs on the job's thread at the network's pace; the
// conversion reads the part (conversion.h) and never holds the transfer back.

#include "download/media.h"
#include "download/part.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace download {

class Feed;

// A reply without a length that brings more than this is a stream without
// end, when the record gives no duration to measure it by.
inline constexpr std::uint64_t kEndlessWithoutDuration = std::uint64_t(1) << 30;  // 1 GiB
// The bound for an episode of `duration_seconds`: three times what it needs at 320 kbit/s.
std::uint64_t endless_bound(double duration_seconds);

// Audio this much shorter than the record's duration is cut short: a reply
// whose length the server never stated, or a file saved under the episode's
// name. (A cut never makes audio longer.)
inline constexpr double kShortBySeconds = 5;
// Whether audio of `seconds` is the whole of an episode whose record gives
// `duration_seconds` (0: unknown, so nothing tells it is not).
bool whole_length(double seconds, double duration_seconds);

// What a captive portal (the sign-in page of a hotel's or an office's
// network) sends for every address: a web page, never an episode.
inline constexpr const char* kWebPageInstead =
    "Statt der Audiodatei kam eine Webseite (etwa die Anmeldeseite eines Hotel- oder Firmennetzes). "
    "Nach der Anmeldung im Browser lässt sich die Folge laden.";
// A Content-Type of a web page ("text/html; charset=utf-8").
bool web_page_type(std::string_view content_type);
// The first bytes of a web page, as a browser would sniff them.
bool looks_like_web_page(std::string_view head);

// Turns byte counts into downloading reports, a few per second, with the
// speed over the last seconds; while no byte comes, how long none has come.
class Reporter {
public:
    explicit Reporter(ProgressCallback callback, std::chrono::milliseconds quiet_after = std::chrono::seconds(5));

    void update(std::uint64_t received, std::optional<std::uint64_t> total);
    // A transfer that starts (again) at this byte.
    void restart(std::uint64_t from);
    // Called often while a transfer runs: once no byte has come for
    // `quiet_after`, or since a wait ended, says so once a second.
    void tick(std::uint64_t received, std::optional<std::uint64_t> total);
    // The wait before the next attempt is over: the speed is measured afresh,
    // and the line no longer shows the wait but how long no byte has come.
    void after_wait(std::uint64_t from, std::optional<std::uint64_t> total);
    void finished(std::uint64_t received, std::optional<std::uint64_t> total);
    void waiting(std::uint64_t received, std::optional<std::uint64_t> total, std::chrono::milliseconds left,
                 long http_status, Reach reach);

private:
    using Clock = std::chrono::steady_clock;
    ProgressCallback _callback;
    std::chrono::milliseconds _quiet_after;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> _samples;
    Clock::time_point _last_report{};
    Clock::time_point _last_byte = Clock::now();  // or the start, before any
    bool _reported = false;
    bool _reported_complete = false;
    bool _after_wait = false;       // no byte since a wait ended
    long long _quiet_said = -1;     // the whole seconds the line says nothing came for; -1: bytes flow
};

// Fetches from byte `part.have` until the resource is complete, telling
// `feed` as bytes arrive. Throws Error; part.worthless says whether what
// is there is worth keeping, part.disk_full whether the disk was full.
void fetch_rest(const Request& request, Part& part, Reporter& reporter, Feed& feed);

}  // namespace download
