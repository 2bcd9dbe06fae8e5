// Whether a continuation (206) belongs to the bytes a part holds.
#include "download/part.h"

#include <gtest/gtest.h>

namespace {

using platform::https::ReplyStart;

// Puts PartInfo::agrees to the test with pairs of a stored record and a 206 reply. Both lambdas
// fill in the same length unless told otherwise, so a row differs from an agreeing pair only in
// what its name says. A strong tag in the record has to come back unchanged, and an equal date
// does not make up for its absence. Without a strong tag the date has to match, and a different
// full length is refused even under the same tag.
TEST(PartInfo, AContinuationAgreesOnlyWhenTheServerConfirmsIt) {
    const std::string date = "Wed, 01 May 2024 06:00:00 GMT", later = "Thu, 02 May 2024 06:00:00 GMT";
    auto record = [](std::string etag, std::string modified, std::uint64_t length = 1000) {
        download::PartInfo info;
        info.url = "https://example.org/e.mp3";
        info.length = length;
        info.etag = std::move(etag);
        info.last_modified = std::move(modified);
        return info;
    };
    // The numbers of a reply fit together: it starts at byte 500 and carries the rest, so 1000
    // gives 500 bytes to come and 2000 gives 1500. A length below 500 would wrap around, as the
    // type is unsigned.
    auto reply = [](std::string etag, std::string modified, std::uint64_t length = 1000) {
        ReplyStart r;
        r.status = 206;
        r.range_start = 500;
        r.content_length = length - 500;
        r.full_length = length;
        r.etag = std::move(etag);
        r.last_modified = std::move(modified);
        return r;
    };
    const struct {
        const char* what;
        download::PartInfo record;
        ReplyStart reply;
        bool agrees;
    } cases[] = {
        {"the same strong tag", record("\"v1\"", ""), reply("\"v1\"", ""), true},
        {"the same strong tag, no date in the reply", record("\"v1\"", date), reply("\"v1\"", ""), true},
        {"another tag", record("\"v1\"", ""), reply("\"v2\"", ""), false},
        {"the strong tag missing", record("\"v1\"", date), reply("", date), false},
        {"the same tag, another length", record("\"v1\"", ""), reply("\"v1\"", "", 2000), false},
        {"the same date", record("", date), reply("", date), true},
        {"a weak tag and the same date", record("W/\"v1\"", date), reply("W/\"v1\"", date), true},
        {"another date", record("", date), reply("", later), false},
        {"the date missing", record("", date), reply("", ""), false},
        // Nothing confirms it: the rest may be of a file replaced meanwhile.
        {"a weak tag alone", record("W/\"v1\"", ""), reply("W/\"v1\"", ""), false},
        {"no validators at all", record("", ""), reply("", ""), false},
        {"no validators, length unknown", record("", "", 0), reply("", ""), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.record.agrees(c.reply), c.agrees) << c.what;
}

}  // namespace
