// What a media server's answer means: ask again (and when), or give up; the
// German sentence before the status.
#include "resume/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using resume::StatusKind;

// The kind decides whether asking again makes sense, the text is what the user reads. Both are
// checked from the same status so that they cannot drift apart.
TEST(ServerAnswers, StatusesAreBusyGoneOrRefusedWithAGermanSentence) {
    const struct {
        long status;
        // An empty reason must also drop the colon: 599 ends in "(HTTP 599)".
        const char* reason;
        StatusKind kind;
        const char* text;
    } cases[] = {
        {503, "Service Unavailable", StatusKind::busy,
         "Der Server ist überlastet oder gestört (HTTP 503: Service Unavailable)"},
        {500, "Internal Server Error", StatusKind::busy,
         "Der Server ist überlastet oder gestört (HTTP 500: Internal Server Error)"},
        {599, "", StatusKind::busy, "Der Server ist überlastet oder gestört (HTTP 599)"},
        {429, "Too Many Requests", StatusKind::busy,
         "Der Server bekommt gerade zu viele Anfragen (HTTP 429: Too Many Requests)"},
        {408, "Request Timeout", StatusKind::busy,
         "Der Server hat die Anfrage nicht abgewartet (HTTP 408: Request Timeout)"},
        {404, "Not Found", StatusKind::gone, "Die Datei gibt es auf dem Server nicht mehr (HTTP 404: Not Found)"},
        {410, "Gone", StatusKind::gone, "Die Datei gibt es auf dem Server nicht mehr (HTTP 410: Gone)"},
        {403, "Forbidden", StatusKind::refused,
         "Der Server verweigert den Zugriff auf die Datei (HTTP 403: Forbidden)"},
        {400, "Bad Request", StatusKind::refused, "Der Server hat die Anfrage abgelehnt (HTTP 400: Bad Request)"},
        {600, "", StatusKind::refused, "Der Server hat die Anfrage abgelehnt (HTTP 600)"},
        {302, "Found", StatusKind::refused,
         "Der Server verweist auf eine Adresse, der nicht gefolgt werden kann (HTTP 302: Found)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The rows mark the edges: 500 and 599 are busy but 600 is refused, while 408 and 429 are
        // busy although they lie among the 4xx.
        EXPECT_EQ(resume::status_kind(c.status), c.kind);
        EXPECT_EQ(resume::status_text(c.status, c.reason), c.text);
    }
}

TEST(ServerAnswers, RetryAfterInSecondsOrAsADateOnTheServersClock) {
    // 2024-05-01 06:00:00 UTC on this machine's clock.
    const auto now = std::chrono::system_clock::time_point(1714543200s);
    const struct {
        const char* what;
        // Retry-After as received, blanks included; the parser has to trim them itself.
        const char* value;
        // The reply's own Date. When readable it replaces `now`, so a wrong local clock does not
        // distort the wait; empty or unreadable, it falls back to `now`.
        const char* date;
        // Empty means the header could not be used, which is not the same as 0s, a valid request
        // for no wait.
        std::optional<std::chrono::seconds> wait;
    } cases[] = {
        {"seconds", "7", "", 7s},
        {"blanks around", " 120\t", "", 120s},
        {"zero", "0", "", 0s},
        {"more digits than fit", "99999999999999999999", "", 999999999s},
        {"a date, against the reply's Date", "Wed, 01 May 2024 06:00:30 GMT", "Wed, 01 May 2024 05:59:50 GMT", 40s},
        {"a date, against this clock", "Wed, 01 May 2024 06:01:00 GMT", "", 60s},
        {"a date, the reply's Date unreadable", "Wed, 01 May 2024 06:01:00 GMT", "gestern", 60s},
        {"a date in the past", "Tue, 30 Apr 2024 06:00:00 GMT", "", 0s},
        {"across a year and a leap day", "Thu, 29 Feb 2024 00:00:01 GMT", "Sun, 31 Dec 2023 23:59:59 GMT",
         std::chrono::seconds(59 * 86400 + 2)},
        {"negative", "-5", "", std::nullopt},
        {"a fraction", "1.5", "", std::nullopt},
        {"empty", "", "", std::nullopt},
        {"another date form", "Wednesday, 01-May-24 06:01:00 GMT", "", std::nullopt},
        {"no such month", "Wed, 01 Mai 2024 06:01:00 GMT", "", std::nullopt},
        {"no such hour", "Wed, 01 May 2024 25:01:00 GMT", "", std::nullopt},
    };
    // Against the reply's Date, 06:00:30 less 05:59:50 is 40 s. The leap year row is 1 s to
    // midnight, 31 days of January and 28 of February, and 1 s more: 59 * 86400 + 2. A past date
    // gives 0s, not a negative wait, and a number too long to fit is held at 999999999.
    for (const auto& c : cases) EXPECT_EQ(resume::retry_after_wait(c.value, c.date, now), c.wait) << c.what;
    EXPECT_EQ(resume::http_date_seconds("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
    // 24 years with 6 leap days, then 309 days, make 9075 days or 784080000 s; 08:49:37 adds
    // 31777.
    EXPECT_EQ(resume::http_date_seconds("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
}

TEST(ServerAnswers, WithoutRetryAfterTheWaitGrowsInWholeSeconds) {
    // The index is the number of idle attempts. 0 and 1 both wait 1 s, then the wait doubles; at 6
    // it would be 32 and is held at 30.
    const std::chrono::seconds expected[] = {1s, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
    for (int idle = 0; idle < 8; ++idle) EXPECT_EQ(resume::backoff_wait(idle), expected[idle]) << idle;
    // A count far beyond the doubling range must still give the limit and not overflow.
    EXPECT_EQ(resume::backoff_wait(1000), 30s);
}

TEST(ServerAnswers, TheWaitIsTheLongerOfTheServersAndTheBackOff) {
    using std::chrono::seconds;
    const struct {
        std::optional<seconds> server;
        // Attempts in a row without a new byte, the same count backoff_wait takes.
        int idle;
        seconds wait;
    } cases[] = {
        {seconds(0), 1, seconds(1)},     // Retry-After: 0, or a date in the past
        {seconds(0), 3, seconds(4)},
        {seconds(7), 1, seconds(7)},
        {seconds(7), 5, seconds(16)},
        {seconds(86400), 2, seconds(120)},  // at most the cap
        {std::nullopt, 0, seconds(1)},
        {std::nullopt, 4, seconds(8)},
    };
    // After 5 idle attempts the back-off of 16 s beats the server's 7 s; a server asking for 86400
    // s is cut to 120. In the failure message -1 stands for no Retry-After.
    for (const auto& c : cases)
        EXPECT_EQ(resume::attempt_wait(c.server, c.idle), c.wait)
            << (c.server ? c.server->count() : -1) << " s from the server, " << c.idle << " idle";
}

// Only attempts in a row that bring no byte beyond the furthest reached
// count, and each waits longer than the one before.
TEST(ServerAnswers, AttemptsEndAfterSoManyInARowWithoutANewByte) {
    using std::chrono::seconds;
    // Three idle attempts in a row are the limit, and 100 bytes are already reached, so reporting
    // 100 again brings nothing new.
    resume::Attempts attempts(3, 100);
    EXPECT_TRUE(attempts.another(100));  // nothing new
    // wait() follows the idle count that another() has just updated: 1 s after one, 2 s after two,
    // and 1 s again once progress resets it to 0.
    EXPECT_EQ(attempts.wait(std::nullopt), seconds(1));
    EXPECT_TRUE(attempts.another(100));
    EXPECT_EQ(attempts.wait(std::nullopt), seconds(2));
    EXPECT_TRUE(attempts.another(250)) << "bytes beyond the furthest start the count afresh";
    EXPECT_EQ(attempts.wait(std::nullopt), seconds(1));
    // The furthest point stays 250 although the transfer is back at 0. Otherwise a transfer that
    // keeps starting over would count as progress each time it climbs again.
    EXPECT_TRUE(attempts.another(0)) << "started over: nothing new";
    EXPECT_TRUE(attempts.another(250)) << "as far as before: nothing new";
    // The calls with 0, 250 and 250 are idle attempts one, two and three, so the limit is reached
    // here.
    EXPECT_FALSE(attempts.another(250)) << "the third in a row";
}

}  // namespace
