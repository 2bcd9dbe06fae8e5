// How a cut transfer goes on: what the next attempt asks for with the bytes
// held, and what the reply means for them.
#include "resume/resume.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using platform::https::ReplyStart;
using resume::Meaning;
using resume::Validators;

// Validators are compared as text, so all that matters is that these two dates differ: kLater
// plays a resource changed after kDate was noted.
const std::string kDate = "Wed, 01 May 2024 06:00:00 GMT", kLater = "Thu, 02 May 2024 06:00:00 GMT";

// Fills Validators in field order. A length of 0 stands for a whole whose size was never told, the
// same value Validators::of gives for such a reply.
Validators held(std::string etag, std::string modified, std::uint64_t length = 1000) {
    return {length, std::move(etag), std::move(modified)};
}
// 206 from `from` of a resource of `length` (0: "bytes a-b/*").
ReplyStart rest(std::string etag, std::string modified, std::uint64_t length = 1000, std::uint64_t from = 500) {
    // Callers keep `from` at or below the length, since the subtraction below is unsigned.
    ReplyStart r;
    r.status = 206;
    r.range_start = from;
    // Content-Length counts only the part sent: 1000 from 500 gives 500, 2000 from 500 gives 1500.
    // With length 0 the part is still 500 bytes long, as if the whole were 1000, but the total is
    // not told.
    r.content_length = (length == 0 ? 1000 : length) - from;
    if (length != 0) r.full_length = length;
    r.etag = std::move(etag);
    r.last_modified = std::move(modified);
    return r;
}
// 200 with the whole (0: no length).
ReplyStart whole(std::string etag, std::string modified, std::uint64_t length = 1000) {
    ReplyStart r;
    r.status = 200;
    // Without a length the field stays empty rather than 0, which would read as an empty resource.
    if (length != 0) r.content_length = length;
    r.etag = std::move(etag);
    r.last_modified = std::move(modified);
    return r;
}
// 416 with "Content-Range: bytes */length" (0: none).
ReplyStart unsatisfiable(std::uint64_t length) {
    ReplyStart r;
    r.status = 416;
    // A 416 has no range start; the size of the whole is the only thing it can tell about the
    // bytes held.
    if (length != 0) r.full_length = length;
    return r;
}

// Each row plays one attempt: ask() builds the request from the bytes held and their validators,
// then judge() reads a reply to it with the same two inputs. A new row has to fit both halves.
TEST(Resume, OneAttemptAsksByTheValidatorsAndReadsTheReplyByThem) {
    const struct {
        const char* what;
        // Bytes already on hand, and so the offset the next request should start from unless it
        // drops them.
        std::uint64_t held;
        // Empty means no record was kept, which reaches the code as a null pointer. That differs
        // from a record with empty tags, though with bytes held both lead to starting over.
        std::optional<Validators> validators;
        std::optional<std::uint64_t> total;  // known before the reply
        bool drops;                          // the request starts over
        // The validator expected in If-Range: a strong tag if there is one, even beside a date,
        // else the date. A weak tag never appears here; with a date beside it the date is used,
        // alone it yields nothing.
        std::optional<std::string> if_range;
        ReplyStart reply;
        Meaning meaning;
        // The total the verdict should carry. It is empty for ask_again and refuse even if the
        // reply names a size, so a size from a rejected reply is not passed on.
        std::optional<std::uint64_t> reply_total;
    } cases[] = {
        // Nothing held: the whole, without a range.
        {"nothing held, the whole", 0, std::nullopt, std::nullopt, false, std::nullopt, whole("", ""),
         Meaning::whole, 1000},
        {"nothing held, the whole without a length", 0, std::nullopt, std::nullopt, false, std::nullopt,
         whole("\"v1\"", "", 0), Meaning::whole, std::nullopt},
        // A continuation (206) of what is held.
        {"the same strong tag", 500, held("\"v1\"", ""), 1000, false, "\"v1\"", rest("\"v1\"", ""),
         Meaning::append, 1000},
        {"the same strong tag, no date in the reply", 500, held("\"v1\"", kDate), 1000, false, "\"v1\"",
         rest("\"v1\"", ""), Meaning::append, 1000},
        {"the same strong tag, the total not told", 500, held("\"v1\"", "", 0), std::nullopt, false, "\"v1\"",
         rest("\"v1\"", "", 0), Meaning::append, std::nullopt},
        {"another tag", 500, held("\"v1\"", ""), 1000, false, "\"v1\"", rest("\"v2\"", ""), Meaning::ask_again,
         std::nullopt},
        {"the strong tag missing", 500, held("\"v1\"", kDate), 1000, false, "\"v1\"", rest("", kDate),
         Meaning::ask_again, std::nullopt},
        {"the same tag, another length", 500, held("\"v1\"", ""), 1000, false, "\"v1\"", rest("\"v1\"", "", 2000),
         Meaning::ask_again, std::nullopt},
        {"the same tag, another byte", 500, held("\"v1\"", ""), 1000, false, "\"v1\"", rest("\"v1\"", "", 1000, 0),
         Meaning::ask_again, std::nullopt},
        {"the same date", 500, held("", kDate), 1000, false, kDate, rest("", kDate), Meaning::append, 1000},
        {"a weak tag and the same date", 500, held("W/\"v1\"", kDate), 1000, false, kDate,
         rest("W/\"v1\"", kDate), Meaning::append, 1000},
        {"another date", 500, held("", kDate), 1000, false, kDate, rest("", kLater), Meaning::ask_again,
         std::nullopt},
        {"the date missing", 500, held("", kDate), 1000, false, kDate, rest("", ""), Meaning::ask_again,
         std::nullopt},
        // Nothing confirms it: the rest may be of a file replaced meanwhile.
        {"a weak tag alone", 500, held("W/\"v1\"", ""), 1000, true, std::nullopt, rest("W/\"v1\"", ""),
         Meaning::ask_again, std::nullopt},
        {"no validators at all", 500, held("", ""), 1000, true, std::nullopt, rest("", ""), Meaning::ask_again,
         std::nullopt},
        {"no validators, length unknown", 500, held("", "", 0), std::nullopt, true, std::nullopt, rest("", ""),
         Meaning::ask_again, std::nullopt},
        {"no record of the bytes", 500, std::nullopt, std::nullopt, true, std::nullopt, rest("\"v1\"", ""),
         Meaning::ask_again, std::nullopt},
        // The whole (200) although the rest was asked for.
        {"the whole under the same strong tag", 500, held("\"v1\"", ""), 1000, false, "\"v1\"",
         whole("\"v1\"", ""), Meaning::skip_held, 1000},
        {"the whole under the same strong tag, without a length", 500, held("\"v1\"", "", 0), std::nullopt, false,
         "\"v1\"", whole("\"v1\"", "", 0), Meaning::skip_held, std::nullopt},
        {"the whole under the same strong tag, shorter than what is held", 500, held("\"v1\"", "", 0),
         std::nullopt, false, "\"v1\"", whole("\"v1\"", "", 400), Meaning::start_over, 400},
        {"the whole under the same strong tag, another length", 500, held("\"v1\"", ""), 1000, false, "\"v1\"",
         whole("\"v1\"", "", 2000), Meaning::start_over, 2000},
        {"the whole under another tag", 500, held("\"v1\"", ""), 1000, false, "\"v1\"", whole("\"v2\"", ""),
         Meaning::start_over, 1000},
        // A date says the rest fits, not that a whole holds the same bytes.
        {"the whole under the same date", 500, held("", kDate), 1000, false, kDate, whole("", kDate),
         Meaning::start_over, 1000},
        {"the whole, nothing to confirm it", 500, held("", ""), 1000, true, std::nullopt, whole("", ""),
         Meaning::start_over, 1000},
        // 416: the rest of what is held was asked for.
        {"416, what is held is the whole", 1000, held("\"v1\"", ""), std::nullopt, false, "\"v1\"",
         unsatisfiable(1000), Meaning::complete, 1000},
        {"416, the whole known and longer", 500, held("\"v1\"", ""), 1000, false, "\"v1\"", unsatisfiable(500),
         Meaning::ask_again, std::nullopt},
        {"416, shorter than what is held", 500, held("\"v1\"", "", 0), std::nullopt, false, "\"v1\"",
         unsatisfiable(400), Meaning::ask_again, std::nullopt},
        {"416 of unknown size", 500, held("\"v1\"", "", 0), std::nullopt, false, "\"v1\"", unsatisfiable(0),
         Meaning::ask_again, std::nullopt},
        {"416 with nothing held", 0, std::nullopt, std::nullopt, false, std::nullopt, unsatisfiable(1000),
         Meaning::refuse, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Points into the table row, which outlives both calls below.
        const Validators* validators = c.validators ? &*c.validators : nullptr;
        const resume::Ask ask = resume::ask(c.held, validators);
        EXPECT_EQ(ask.start_over, c.drops);
        // A request that starts over must ask from byte 0, whatever is held: 500 bytes without
        // validators give from 0, the same 500 under a strong tag give from 500.
        EXPECT_EQ(ask.from, c.drops ? 0 : c.held);
        std::optional<std::string> if_range;
        // Only If-Range is looked up by name; the size check below catches any other header that
        // might come with it.
        for (const auto& [name, value] : ask.headers)
            if (name == "If-Range") if_range = value;
        EXPECT_EQ(if_range, c.if_range);
        // One header at most is allowed, and none when no validator is fit to send. The range
        // itself is therefore expected in ask.from and not among the headers.
        EXPECT_EQ(ask.headers.size(), c.if_range ? 1u : 0u);
        // The verdict must hold on the reply alone, even if the request had started over: for 500
        // bytes with no validators, a 206 from 500 still gives ask_again. With the tag "v1" and
        // 500 held, a 200 of 1000 gives skip_held, but one of 400 gives start_over, because it is
        // shorter than what is held.
        const resume::Verdict verdict = resume::judge(c.reply, c.held, validators, c.total);
        EXPECT_EQ(verdict.meaning, c.meaning);
        EXPECT_EQ(verdict.total, c.reply_total);
    }
}

// Validators describe a whole resource, so they may be recorded only from a reply that begins at
// byte 0, be it a 200 or a 206.
TEST(Resume, TheValidatorsAreThoseOfAReplyFromTheFirstByte) {
    // A 206 from byte 0 of 1000: both its Content-Length and its full length are 1000.
    ReplyStart first = rest("\"v1\"", kDate, 1000, 0);
    const std::optional<Validators> of_first = Validators::of(first);
    // Has to be an ASSERT, because the lines after it dereference the optional.
    ASSERT_TRUE(of_first);
    EXPECT_EQ(of_first->length, 1000u);
    EXPECT_EQ(of_first->etag, "\"v1\"");
    EXPECT_EQ(of_first->last_modified, kDate);
    // An unknown length is recorded as 0, and a reply without tag or date still yields a record.
    EXPECT_EQ(Validators::of(whole("", "", 0))->length, 0u) << "a whole without a length";
    // The default start of 500 makes this a later part, which gives no record even with a strong
    // tag and a date.
    EXPECT_FALSE(Validators::of(rest("\"v1\"", kDate))) << "a part further on";
}

}  // namespace

// What each verdict has the attempt do with 400 bytes held of a whole known as 1000.
TEST(ResumeFollow, EachVerdictSetsTheAttemptsCourse) {
    using Then = resume::Course::Then;
    // Gives the empty optional a short name for the table; it means "not told" in one column and
    // "not known" in the other.
    const std::optional<std::uint64_t> none;
    const struct {
        Meaning meaning;
        std::optional<std::uint64_t> told;  // by the reply
        Then then;
        // `discard` drops the bytes held, `fresh` marks the reply as a new whole. The verdict
        // `whole` sets only `fresh`, start_over sets both.
        bool discard, fresh;
        // Bytes to pass over at the front of the body. Only skip_held sets it, to the 400 held,
        // because that reply repeats them.
        std::uint64_t skip;
        // A size told by the reply replaces the known 1000. If none is told the 1000 stays, except
        // after start_over, where it belonged to the former resource.
        std::optional<std::uint64_t> total;
    } cases[] = {
        {Meaning::append, 1000, Then::take, false, false, 0, 1000},
        {Meaning::append, none, Then::take, false, false, 0, 1000},  // "bytes 400-999/*"
        {Meaning::skip_held, 1000, Then::take, false, false, 400, 1000},
        {Meaning::skip_held, none, Then::take, false, false, 400, 1000},
        {Meaning::whole, 2000, Then::take, false, true, 0, 2000},
        {Meaning::start_over, 2000, Then::take, true, true, 0, 2000},
        {Meaning::start_over, none, Then::take, true, true, 0, none},  // another resource, length untold
        {Meaning::ask_again, none, Then::ask_again, false, false, 0, 1000},
        {Meaning::complete, 400, Then::stop, false, false, 0, 400},
        {Meaning::refuse, none, Then::stop, false, false, 0, 1000},
    };
    for (const auto& c : cases) {
        // The arguments are the verdict, the bytes held and the total known before.
        const resume::Course course = resume::follow({c.meaning, c.told}, 400, 1000);
        // The enum is traced as a number. Verdicts listed twice share a trace, so the `told`
        // column has to tell them apart.
        SCOPED_TRACE(static_cast<int>(c.meaning));
        EXPECT_EQ(course.then, c.then);
        EXPECT_EQ(course.discard, c.discard);
        EXPECT_EQ(course.fresh, c.fresh);
        EXPECT_EQ(course.skip, c.skip);
        EXPECT_EQ(course.total, c.total);
    }
}

// A body whose first bytes are held loses just those, over as many chunks as they take.
TEST(ResumeFollow, PastHeldSkipsAcrossChunks) {
    // past_held counts this variable down, so one variable has to be carried through the whole
    // body. Of 5 bytes to skip, "abc" uses 3 and leaves 2, then "defgh" loses "de".
    std::uint64_t skip = 5;
    EXPECT_EQ(resume::past_held("abc", skip), "");
    EXPECT_EQ(skip, 2u);
    EXPECT_EQ(resume::past_held("defgh", skip), "fgh");
    EXPECT_EQ(skip, 0u);
    // With nothing left to skip, a chunk passes through whole.
    EXPECT_EQ(resume::past_held("ijk", skip), "ijk");
}
