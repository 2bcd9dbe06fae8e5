#include "resume/resume.h"

#include <algorithm>

namespace resume {

namespace https = platform::https;

namespace {

// A continuation fits what is held: nothing it announces contradicts it, and
// its strong entity tag (or else its date) confirms it. Without either the
// rest may be of another version of the file.
bool agrees(const Validators& held, const https::ReplyStart& reply) {
    if (held.length != 0 && reply.full_length && *reply.full_length != held.length) return false;
    if (!held.etag.empty() && !reply.etag.empty() && reply.etag != held.etag) return false;
    if (!held.last_modified.empty() && !reply.last_modified.empty() && reply.last_modified != held.last_modified)
        return false;
    if (held.strong_etag()) return reply.etag == held.etag;
    return !held.last_modified.empty() && reply.last_modified == held.last_modified;
}

// A whole resource that is surely the one the held bytes began: only a
// strong entity tag says a 200 holds the same bytes.
bool same_whole(const Validators& held, const https::ReplyStart& reply) {
    if (!held.strong_etag() || reply.etag != held.etag) return false;
    return held.length == 0 || !reply.content_length || *reply.content_length == held.length;
}

std::optional<std::uint64_t> whole_length(const https::ReplyStart& reply) {
    return reply.status == 206 ? reply.full_length : reply.content_length;
}

}  // namespace

std::optional<Validators> Validators::of(const https::ReplyStart& reply) {
    if (reply.status == 206 && reply.range_start.value_or(0) != 0) return std::nullopt;
    // Without a length the validators still say which resource the bytes are of.
    return Validators{whole_length(reply).value_or(0), reply.etag, reply.last_modified};
}

Ask ask(std::uint64_t held, const Validators* validators) {
    if (held == 0) return {};
    if (!validators || !validators->confirmable()) return {true, 0, {}};
    if (validators->strong_etag()) return {false, held, {{"If-Range", validators->etag}}};
    return {false, held, {{"If-Range", validators->last_modified}}};
}

Verdict judge(const https::ReplyStart& reply, std::uint64_t held, const Validators* validators,
              std::optional<std::uint64_t> total) {
    if (reply.status == 416) {
        // Asked for the rest of a resource that was already complete; shorter
        // than what is held, or of unknown size: not the resource it began.
        if (held == 0) return {Meaning::refuse, std::nullopt};
        const auto& length = reply.full_length;
        if (length && *length == held && (!total || *total == held)) return {Meaning::complete, held};
        return {Meaning::ask_again, std::nullopt};
    }
    if (held == 0) return {Meaning::whole, whole_length(reply)};
    if (reply.status == 206) {
        if (reply.range_start == held && validators && agrees(*validators, reply))
            return {Meaning::append, reply.full_length};
        // Not the part asked for, or of another resource: the whole is asked for.
        return {Meaning::ask_again, std::nullopt};
    }
    // The whole resource although a range was asked for (a proxy that drops
    // Range): the bytes held are its first ones.
    if (validators && same_whole(*validators, reply) && reply.content_length.value_or(held) >= held)
        return {Meaning::skip_held, reply.content_length};
    return {Meaning::start_over, whole_length(reply)};
}

Course follow(const Verdict& verdict, std::uint64_t held, std::optional<std::uint64_t> total) {
    Course c;
    c.total = verdict.total ? verdict.total : total;
    switch (verdict.meaning) {
        case Meaning::append:
            c.then = Course::Then::take;
            break;
        case Meaning::skip_held:
            c.then = Course::Then::take;
            c.skip = held;
            break;
        case Meaning::start_over:
        case Meaning::whole:
            c.then = Course::Then::take;
            c.discard = verdict.meaning == Meaning::start_over;
            c.fresh = true;
            c.total = verdict.total;  // this reply's alone: the whole may be another now
            break;
        case Meaning::ask_again:
            c.then = Course::Then::ask_again;
            break;
        case Meaning::complete:
        case Meaning::refuse:  // only a 416 means either: its failure is the caller's to read
            c.then = Course::Then::stop;
            break;
    }
    return c;
}

std::string_view past_held(std::string_view chunk, std::uint64_t& skip) {
    const auto n = static_cast<size_t>(std::min<std::uint64_t>(skip, chunk.size()));
    skip -= n;
    return chunk.substr(n);
}

}  // namespace resume
