#pragma once

// When a cut or refused transfer is asked again: what a server's status
// means (ask again later, give up), how long to wait before the next
// attempt, and when attempts that bring nothing end it. The episodes and the
// FFmpeg archive follow the same rules; the German sentence for a status is
// the episodes'.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace resume {

// Attempts in a row that bring no new byte before the episode fails.
constexpr int kAttemptsWithoutProgress = 5;
// A server's Retry-After is honoured up to this.
constexpr std::chrono::seconds kRetryAfterCap{120};

enum class StatusKind {
    busy,     // 408, 429, 5xx: ask again later, the part stays
    gone,     // 404, 410: the resource is no more, nor is the part worth anything
    refused,  // any other: give up, the part stays
};
StatusKind status_kind(long status);

// "Der Server ist überlastet oder gestört (HTTP 503: Service Unavailable)".
std::string status_text(long status, std::string_view reason);

// The wait a Retry-After value asks for: delay-seconds, or an HTTP date
// measured against the reply's Date (the server's clock) or else `now`.
// Nothing for a value that is neither; a date in the past is no wait.
std::optional<std::chrono::seconds> retry_after_wait(std::string_view value, std::string_view date,
                                                     std::chrono::system_clock::time_point now);

// The wait before the next attempt when the server named none: a second
// after an attempt that brought bytes, then 1, 2, 4 … seconds for each
// attempt in a row that brought none (`idle`), at most 30.
std::chrono::seconds backoff_wait(int idle);

// The wait before the next attempt: the longer of the server's wait (at
// most kRetryAfterCap) and the back-off, so "Retry-After: 0" or a date in the
// past never makes the attempts follow each other at once.
std::chrono::milliseconds attempt_wait(std::optional<std::chrono::seconds> server_wait, int idle);

// Counts the attempts of one transfer. New bytes are those beyond the
// furthest any attempt reached, so a server that keeps starting over cannot
// keep the transfer busy for ever.
class Attempts {
public:
    Attempts(int without_progress, std::uint64_t from) : _limit(without_progress), _furthest(from) {}
    // After an attempt that failed holding `have` bytes: false when it was
    // the last of `without_progress` in a row without a new byte.
    bool another(std::uint64_t have);
    // The wait before the next one (attempt_wait).
    std::chrono::milliseconds wait(std::optional<std::chrono::seconds> server_wait) const {
        return attempt_wait(server_wait, _idle);
    }

private:
    int _limit;
    std::uint64_t _furthest;
    int _idle = 0;  // attempts in a row without new bytes
};

// Seconds since 1970 of an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::optional<long long> http_date_seconds(std::string_view date);

}  // namespace resume
