#pragma once

// How a cut transfer goes on, for an episode's part and the FFmpeg archive
// alike: what the next request asks for, and what its reply means for the
// bytes already held. Pure decisions: the callers hold the bytes and act.

#include "platform/https_client.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace resume {

// What the reply that began the bytes held said of the whole resource.
struct Validators {
    std::uint64_t length = 0;  // of the whole resource; 0: not announced
    std::string etag;
    std::string last_modified;

    // Those of a reply that starts the resource from its first byte; none
    // for a part further on.
    static std::optional<Validators> of(const platform::https::ReplyStart& reply);

    bool strong_etag() const { return !etag.empty() && !etag.starts_with("W/"); }
    // Only a strong entity tag or a date lets the server confirm the resource.
    bool confirmable() const { return strong_etag() || !last_modified.empty(); }
};

// What the next attempt asks for.
struct Ask {
    // The bytes held cannot be confirmed (no validators, or none the server
    // could confirm): they go, and the whole is asked for.
    bool start_over = false;
    std::uint64_t from = 0;  // "Range: bytes=from-"; 0: the whole
    // If-Range with the strong entity tag or else the date, sent with a range.
    std::vector<std::pair<std::string, std::string>> headers;
};
// `validators` of the `held` bytes; null when none are known.
Ask ask(std::uint64_t held, const Validators* validators);

enum class Meaning {
    whole,       // nothing is held: the resource from its first byte
    append,      // the rest of what is held
    skip_held,   // the same resource whole again: its first `held` bytes are held already
    start_over,  // another resource, or one that cannot be confirmed, whole: what is held goes
    ask_again,   // of no use (another part, a 416 that does not fit): what is held goes, and the
                 // whole is asked for at once
    complete,    // a 416 for the rest of what is held: it is the whole already
    refuse,      // no reply to resume by: the caller's failure (a 416 with nothing held)
};

struct Verdict {
    Meaning meaning = Meaning::refuse;
    // The whole resource's length, as this reply tells it (append,
    // skip_held: only when it tells; whole, start_over: the reply's own).
    std::optional<std::uint64_t> total;
};

// What the reply (200, 206, or 416 with its header) means for the `held`
// bytes of `validators`; `total` is the whole's length as known so far.
Verdict judge(const platform::https::ReplyStart& reply, std::uint64_t held, const Validators* validators,
              std::optional<std::uint64_t> total);

// What the attempt does after judge()'s verdict, the same for every caller.
struct Course {
    enum class Then {
        take,       // the body goes on the bytes held (after `discard`, past `skip`)
        ask_again,  // the reply is of no use: ask once more at once
        stop,       // the reply ends the attempt (complete, refuse)
    };
    Then then = Then::stop;
    bool discard = false;    // what is held goes first
    bool fresh = false;      // the body starts the resource: its validators are the reply's
    std::uint64_t skip = 0;  // the body's first bytes, held already
    std::optional<std::uint64_t> total;  // the whole's length as now known
};
// `held` bytes, `total` the whole's length as known before the reply.
Course follow(const Verdict& verdict, std::uint64_t held, std::optional<std::uint64_t> total);

// `chunk` without what is left of the bytes to skip, which it counts off.
std::string_view past_held(std::string_view chunk, std::uint64_t& skip);

}  // namespace resume
