// One episode fetched: cut transfers resumed or started over, busy and unreachable servers, replies
// without a length or an end, proxies, redirects, and what is no episode.
#include "tests/download/media_fixture.h"

namespace {

using namespace media_test;

TEST_F(MediaDownloader, AnHttpErrorNamesTheStatusAndLeavesNothing) {
    LoopbackServer server(http_reply(404, "Not Found", "<html>gone</html>", "text/html"));
    EXPECT_THAT([&] { media::download(request_for(server.url("/gone.mp3"), "gone.mp3")); },
                testing::ThrowsMessage<media::Error>(HasSubstr("404")));
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(server.requests().size(), 1u);
    for (const auto& p : reports) EXPECT_NE(p.stage, media::Stage::finished);
}

TEST_F(MediaDownloader, ACutTransferIsResumed) {
    const std::string& mp3 = sources().mp3();
    const size_t half = mp3.size() / 2;
    // Its tag confirms that the rest belongs to the bytes before.
    const test_support::ServedFile file{.bytes = mp3, .etag = "\"v1\""};
    const std::string whole = test_support::serve_file("GET / HTTP/1.1\r\n\r\n", file);
    const size_t header = whole.size() - mp3.size();
    // The first reply announces the whole length and breaks off half way.
    auto cut_first = [&](bool honour_range) {
        return [&, honour_range, n = std::make_shared<std::atomic<int>>(0)](const std::string& raw) {
            if ((*n)++ == 0) return whole.substr(0, header + half);
            test_support::ServedFile served = file;
            served.honour_range = honour_range;
            return test_support::serve_file(raw, served);
        };
    };
    struct Case {
        std::string what;
        LoopbackServer::Handler handler;
        test_support::ServerOptions options;
    };
    Case cases[] = {
        {"the server sends the rest", cut_first(true), {}},
        {"the server sends everything again", cut_first(false), {}},
        {"the server stalls half way",
         [&](const std::string& raw) { return test_support::serve_file(raw, file); },
         {.cut_after = header + half, .hold_after_cut = true, .cut_first = 1}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        reports.clear();
        LoopbackServer server(c.handler, c.options);
        media::Request r = request_for(server.url("/e.mp3"), "resumed.mp3");
        r.stall_timeout = std::chrono::milliseconds(500);
        EXPECT_EQ(media::download(r), media::Outcome::converted);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_THAT(requests[0], testing::Not(HasSubstr("Range:")));
        EXPECT_THAT(requests[1], HasSubstr("\r\nRange: bytes=" + std::to_string(half) + "-\r\n"));
        EXPECT_THAT(requests[1], HasSubstr("\r\nIf-Range: \"v1\"\r\n"));
        expect_duration(dir / "resumed.mp3", sources().seconds);
        EXPECT_EQ(entries(), std::set<std::string>{"resumed.mp3"});
        EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](const auto& p) { return p.stage == media::Stage::finished; }), 1);
        fs::remove(dir / "resumed.mp3");
    }
}

// Two versions of one file of the same size in bytes: 8 s at 128 kbit/s and
// 16 s at 64 kbit/s, the smaller padded with zeros (which decoders pass over).
const std::pair<std::string, std::string>& two_versions() {
    static const std::pair<std::string, std::string> versions = [] {
        test_support::TempDir folder;
        const fs::path a = folder.path / "a.mp3", b = folder.path / "b.mp3";
        make_audio({"-f", "lavfi", "-i", "sine=f=440:d=8", "-c:a", "libmp3lame", "-b:a", "128k", a.string()});
        make_audio({"-f", "lavfi", "-i", "sine=f=880:d=16", "-c:a", "libmp3lame", "-b:a", "64k", b.string()});
        std::string first = read_file(a), second = read_file(b);
        const size_t size = std::max(first.size(), second.size());
        first.resize(size, '\0');
        second.resize(size, '\0');
        return std::make_pair(first, second);
    }();
    return versions;
}

// The first reply of `first` breaks off half way; every later request gets `then`.
LoopbackServer::Handler cut_half_way(test_support::ServedFile first, test_support::ServedFile then) {
    return [first, then, n = std::make_shared<std::atomic<int>>(0)](const std::string& raw) {
        if ((*n)++ > 0) return test_support::serve_file(raw, then);
        const std::string whole = test_support::serve_file(raw, first);
        return whole.substr(0, whole.find("\r\n\r\n") + 4 + first.bytes.size() / 2);
    };
}

TEST_F(MediaDownloader, ACutWithoutAValidatorStartsOverInsteadOfJoiningTwoVersions) {
    const auto& [v1, v2] = two_versions();
    ASSERT_EQ(v1.size(), v2.size());
    // The file is replaced while the first reply is under way, which then
    // breaks off; nothing the server sends tells the versions apart.
    LoopbackServer server(cut_half_way({.bytes = v1}, {.bytes = v2}));
    EXPECT_EQ(media::download(request_for(server.url("/e.mp3"), "e.mp3")), media::Outcome::converted);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(test_support::requested_range_start(requests[1]).has_value());
    // All of the second version, not its second half behind the first one's first.
    expect_duration(dir / "e.mp3", 16);
    EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
}

// Without Content-Length or chunks the end of a reply is the end of the
// connection, and a cut looks the same: only the audio's length tells.
TEST_F(MediaDownloader, AReplyWithoutALengthIsWholeOnlyWhenItsAudioIs) {
    using test_support::ServedFile;
    const std::string& mp3 = sources().long_mp3();  // 20 s
    const size_t half = mp3.size() / 2;
    const std::string date = "Wed, 01 May 2024 06:00:00 GMT";
    const struct {
        const char* what;
        ServedFile file;
        const char* if_range;  // of the second request; nullptr: it asks for the whole
    } cases[] = {
        {"no validators: started over", {.bytes = mp3, .unsized = true}, nullptr},
        {"a strong tag: the rest", {.bytes = mp3, .etag = "\"v1\"", .unsized = true}, "\"v1\""},
        {"a date: the rest", {.bytes = mp3, .last_modified = date, .unsized = true}, date.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackServer server(cut_half_way(c.file, c.file));
        media::Request r = request_for(server.url("/e.mp3"), "e.mp3");
        r.duration_seconds = 20;
        EXPECT_EQ(media::download(r), media::Outcome::converted);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(test_support::requested_range_start(requests[1]),
                  c.if_range ? std::optional<size_t>(half) : std::nullopt);
        EXPECT_EQ(test_support::request_header(requests[1], "If-Range"),
                  c.if_range ? std::optional<std::string>(c.if_range) : std::nullopt);
        expect_duration(dir / "e.mp3", 20);
        EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
        fs::remove(dir / "e.mp3");
    }

    // A server that ends at the same byte every time is given up like one
    // that keeps breaking off, and the half never becomes the file.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nConnection: close\r\n\r\n";
    LoopbackServer halves(head + mp3.substr(0, half));
    media::Request r = request_for(halves.url("/e.mp3"), "e.mp3");
    r.duration_seconds = 20;
    EXPECT_THAT([&] { media::download(r); },
                testing::ThrowsMessage<media::Error>(testing::StartsWith(
                    "Die Verbindung zum Server brach immer wieder ab (Übertragung unvollständig: 0:10 von 0:20 "
                    "angekommen, ohne Längenangabe des Servers)")));
    EXPECT_EQ(halves.requests().size(), 6u);
    EXPECT_FALSE(fs::exists(dir / "e.mp3"));

    // With no length in the record there is nothing to measure by: taken as it came.
    r.duration_seconds = 0;
    EXPECT_EQ(media::download(r), media::Outcome::converted);
    EXPECT_EQ(halves.requests().size(), 7u);
}

TEST_F(MediaDownloader, ATransferThatKeepsBreakingKeepsItsPartAndTheNextJobGoesOn) {
    const std::string& mp3 = sources().mp3();
    FlakyServer flaky({.bytes = mp3, .etag = "\"v1\""});
    flaky.set_broken(true);
    const media::Request r = request_for(flaky.server().url("/e.mp3"), "e.mp3");
    const size_t kept = mp3.size() / 3;
    EXPECT_THAT([&] { media::download(r); },
                testing::ThrowsMessage<media::Error>(testing::AllOf(
                    testing::StartsWith("Die Verbindung zum Server brach immer wieder ab ("),
                    HasSubstr("Was bisher ankam (33 %), bleibt erhalten; der nächste Download macht dort weiter."))));
    // The first attempt brought a third, the five after it nothing.
    EXPECT_EQ(flaky.server().requests().size(), 6u);
    EXPECT_EQ(announced_waits(), (std::vector<milliseconds>{seconds(1), seconds(1), seconds(2), seconds(4), seconds(8)}));
    EXPECT_EQ(slept, seconds(16));
    for (const auto& p : reports) EXPECT_NE(p.stage, media::Stage::finished);
    // Nothing under the final name: a hidden part and what is known of it.
    const std::set<std::string> left = entries();
    ASSERT_EQ(left.size(), 2u);
    for (const std::string& name : left) EXPECT_EQ(name.front(), '.') << name;

    flaky.set_broken(false);
    reports.clear();
    EXPECT_EQ(media::download(r), media::Outcome::converted);
    const auto requests = flaky.server().requests();
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_THAT(requests[6], HasSubstr("\r\nRange: bytes=" + std::to_string(kept) + "-\r\n"));
    EXPECT_THAT(requests[6], HasSubstr("\r\nIf-Range: \"v1\"\r\n"));
    EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
    expect_duration(dir / "e.mp3", sources().seconds);
    // The progress goes on from the part, not from nothing.
    ASSERT_FALSE(reports.empty());
    EXPECT_GE(reports.front().bytes, kept);
    EXPECT_EQ(reports.front().total, std::optional<std::uint64_t>(mp3.size()));
}

// Only attempts without new bytes count: a line that breaks every few
// seconds still brings the whole episode.
TEST_F(MediaDownloader, AttemptsThatBringBytesDoNotCountAgainstTheLimit) {
    const std::string& mp3 = sources().mp3();
    const size_t piece = mp3.size() / 9 + 1;
    LoopbackServer server([&](const std::string& raw) {
        const std::string whole = test_support::serve_file(raw, {.bytes = mp3, .etag = "\"v1\""});
        return whole.substr(0, std::min(whole.size(), whole.find("\r\n\r\n") + 4 + piece));
    });
    EXPECT_EQ(media::download(request_for(server.url("/e.mp3"), "e.mp3")), media::Outcome::converted);
    EXPECT_EQ(server.requests().size(), 9u);
    EXPECT_EQ(announced_waits(), std::vector<milliseconds>(8, seconds(1)));
    expect_duration(dir / "e.mp3", sources().seconds);
}

// A reply that breaks off half way, then `answer` for the next request, then the rest.
LoopbackServer::Handler busy_after_half(const std::string& mp3, std::string answer) {
    return [&mp3, answer, n = std::make_shared<std::atomic<int>>(0)](const std::string& raw) {
        const int call = (*n)++;
        const std::string whole = test_support::serve_file(raw, {.bytes = mp3, .etag = "\"v1\""});
        if (call == 0) return whole.substr(0, whole.find("\r\n\r\n") + 4 + mp3.size() / 2);
        if (call == 1) return answer;
        return whole;
    };
}

std::string status_reply(const std::string& status, const std::string& extra = {}) {
    return "HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST_F(MediaDownloader, ABusyServerKeepsThePartAndIsAskedAgainLater) {
    const std::string& mp3 = sources().mp3();
    const size_t half = mp3.size() / 2;
    const struct {
        const char* what;
        std::string answer;
        milliseconds wait;
        long status;
    } cases[] = {
        {"503, Retry-After in seconds", status_reply("503 Service Unavailable", "Retry-After: 7\r\n"), seconds(7), 503},
        {"429, Retry-After as a date", status_reply("429 Too Many Requests",
                                                    "Date: Wed, 01 May 2024 06:00:00 GMT\r\n"
                                                    "Retry-After: Wed, 01 May 2024 06:00:30 GMT\r\n"),
         seconds(30), 429},
        {"503, Retry-After beyond the cap", status_reply("503 Service Unavailable", "Retry-After: 86400\r\n"),
         seconds(120), 503},
        {"500, no Retry-After", status_reply("500 Internal Server Error"), seconds(1), 500},
        {"408", status_reply("408 Request Timeout"), seconds(1), 408},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reports.clear();
        slept = milliseconds(0);
        LoopbackServer server(busy_after_half(mp3, c.answer));
        EXPECT_EQ(media::download(request_for(server.url("/e.mp3"), "e.mp3")), media::Outcome::converted);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        for (size_t i : {1, 2}) {
            EXPECT_THAT(requests[i], HasSubstr("\r\nRange: bytes=" + std::to_string(half) + "-\r\n"));
            EXPECT_THAT(requests[i], HasSubstr("\r\nIf-Range: \"v1\"\r\n"));
        }
        // A second after the cut, then what the server asked for.
        EXPECT_EQ(announced_waits(), (std::vector<milliseconds>{seconds(1), c.wait}));
        EXPECT_EQ(slept, seconds(1) + c.wait);
        const auto busy = std::find_if(reports.begin(), reports.end(),
                                       [](const media::Progress& p) { return p.http_status != 0; });
        ASSERT_NE(busy, reports.end());
        EXPECT_EQ(busy->http_status, c.status);
        EXPECT_EQ(busy->bytes, half);
        // Counted down a second at a time; once over, the line no longer shows the wait.
        for (size_t i = 0; i < reports.size(); ++i) {
            if (reports[i].stage != media::Stage::waiting) continue;
            ASSERT_LT(i + 1, reports.size());
            const media::Progress& next = reports[i + 1];
            if (reports[i].retry_in > seconds(1)) {
                EXPECT_EQ(next.stage, media::Stage::waiting);
                EXPECT_EQ(next.retry_in, reports[i].retry_in - seconds(1));
            } else {
                EXPECT_EQ(next.stage, media::Stage::downloading);
                EXPECT_GT(next.quiet, milliseconds(0)) << "the wait is over, yet no byte came";
            }
        }
        EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
        expect_duration(dir / "e.mp3", sources().seconds);
        fs::remove(dir / "e.mp3");
    }
}

TEST_F(MediaDownloader, AnErrorOnAResumeDiscardsThePartOnlyWhenTheResourceIsGone) {
    const std::string& mp3 = sources().mp3();
    const size_t half = mp3.size() / 2;
    const std::string kept_note = "Was bisher ankam (50 %), bleibt erhalten; der nächste Download macht dort weiter.";
    const struct {
        const char* what;
        std::string answer;
        std::string text;
        size_t requests;  // of the failed job
        bool kept;
    } cases[] = {
        {"busy for good", status_reply("503 Service Unavailable"),
         "Der Server ist überlastet oder gestört (HTTP 503: Service Unavailable). " + kept_note, 6, true},
        {"forbidden", status_reply("403 Forbidden"),
         "Der Server verweigert den Zugriff auf die Datei (HTTP 403: Forbidden). " + kept_note, 2, true},
        {"not found", status_reply("404 Not Found"), "Die Datei gibt es auf dem Server nicht mehr (HTTP 404: Not Found)",
         2, false},
        {"gone", status_reply("410 Gone"), "Die Datei gibt es auf dem Server nicht mehr (HTTP 410: Gone)", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto failing = std::make_shared<std::atomic<bool>>(true);
        LoopbackServer server([&, calls, failing](const std::string& raw) {
            const std::string whole = test_support::serve_file(raw, {.bytes = mp3, .etag = "\"v1\""});
            if ((*calls)++ == 0) return whole.substr(0, whole.find("\r\n\r\n") + 4 + half);
            return *failing ? c.answer : whole;
        });
        const media::Request r = request_for(server.url("/e.mp3"), "e.mp3");
        EXPECT_THAT([&] { media::download(r); }, testing::ThrowsMessage<media::Error>(testing::StrEq(c.text)));
        EXPECT_EQ(server.requests().size(), c.requests);
        EXPECT_EQ(entries().size(), c.kept ? 2u : 0u);

        *failing = false;
        EXPECT_EQ(media::download(r), media::Outcome::converted);
        EXPECT_EQ(test_support::requested_range_start(server.requests().back()),
                  c.kept ? std::optional<size_t>(half) : std::nullopt);
        expect_duration(dir / "e.mp3", sources().seconds);
        fs::remove(dir / "e.mp3");
    }
}

TEST_F(MediaDownloader, APartGoesOnOnlyWhileTheServerHasTheSameResource) {
    using test_support::ServedFile;
    const std::string& mp3 = sources().mp3();
    const std::string& long_mp3 = sources().long_mp3();
    const std::string date = "Wed, 01 May 2024 06:00:00 GMT";
    struct Case {
        const char* what;
        ServedFile before;
        ServedFile after;
        const char* path_after;
        size_t requests;          // of the second job
        const char* if_range;     // its first request's If-Range; nullptr: none
        bool ranged;              // its first request asks for the rest
        double seconds;
        std::string ranged_reply{};   // what a ranged request gets instead, if set
        std::optional<size_t> cut{};  // where the first job breaks off, unless a third
    };
    const Case cases[] = {
        {"same entity tag", {.bytes = mp3, .etag = "\"v1\""}, {.bytes = mp3, .etag = "\"v1\""}, "/e.mp3", 1,
         "\"v1\"", true, sources().seconds},
        {"same date", {.bytes = mp3, .last_modified = date}, {.bytes = mp3, .last_modified = date}, "/e.mp3", 1,
         date.c_str(), true, sources().seconds},
        // Nothing could confirm that the rest belongs to the same resource.
        {"a weak tag alone starts over", {.bytes = mp3, .etag = "W/\"v1\""}, {.bytes = mp3, .etag = "W/\"v1\""},
         "/e.mp3", 1, nullptr, false, sources().seconds},
        {"no validators start over", {.bytes = mp3}, {.bytes = long_mp3}, "/e.mp3", 1, nullptr, false, 20},
        // A first reply without a length keeps its tag, so the rest is asked for under it.
        {"a first reply without a length, the same resource", {.bytes = mp3, .etag = "\"v1\"", .chunked = true},
         {.bytes = mp3, .etag = "\"v1\""}, "/e.mp3", 1, "\"v1\"", true, sources().seconds},
        {"a first reply without a length, then another resource", {.bytes = mp3, .etag = "\"v1\"", .chunked = true},
         {.bytes = long_mp3, .etag = "\"v2\""}, "/e.mp3", 1, "\"v1\"", true, 20},
        // A proxy that drops Range: the part's bytes are the first of the whole.
        {"a 200 under the same strong tag", {.bytes = mp3, .etag = "\"v1\""},
         {.bytes = mp3, .etag = "\"v1\"", .honour_range = false}, "/e.mp3", 1, "\"v1\"", true, sources().seconds},
        {"new tag, the server sends the whole", {.bytes = mp3, .etag = "\"v1\""},
         {.bytes = long_mp3, .etag = "\"v2\""}, "/e.mp3", 1, "\"v1\"", true, 20},
        {"new tag, If-Range ignored", {.bytes = mp3, .etag = "\"v1\""},
         {.bytes = long_mp3, .etag = "\"v2\"", .honour_if_range = false}, "/e.mp3", 2, "\"v1\"", true, 20},
        {"new tag, same length, If-Range ignored", {.bytes = mp3, .etag = "\"v1\""},
         {.bytes = mp3, .etag = "\"v2\"", .honour_if_range = false}, "/e.mp3", 2, "\"v1\"", true, sources().seconds},
        // Without its tag, the reply cannot show it continues the resource the part holds.
        {"a 206 without the strong tag the part had", {.bytes = mp3, .etag = "\"v1\""},
         {.bytes = mp3, .honour_if_range = false}, "/e.mp3", 2, "\"v1\"", true, sources().seconds},
        // The part holds two thirds of the long one; the short one under the same tag ends before.
        {"416, the resource now shorter than the part", {.bytes = long_mp3, .etag = "\"v1\""},
         {.bytes = mp3, .etag = "\"v1\""}, "/e.mp3", 2, "\"v1\"", true, sources().seconds, {}, long_mp3.size() * 2 / 3},
        {"416 without a length", {.bytes = mp3, .etag = "\"v1\""}, {.bytes = mp3, .etag = "\"v1\""}, "/e.mp3", 2,
         "\"v1\"", true, sources().seconds, status_reply("416 Range Not Satisfiable")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        FlakyServer flaky(c.before);
        flaky.set_broken(true, c.cut);
        EXPECT_THROW(media::download(request_for(flaky.server().url("/e.mp3"), "e.mp3")), media::Error);
        ASSERT_EQ(entries().size(), 2u);

        flaky.serve(c.after, c.ranged_reply);
        flaky.set_broken(false);
        const size_t before = flaky.server().requests().size();
        EXPECT_EQ(media::download(request_for(flaky.server().url(c.path_after), "e.mp3")), media::Outcome::converted);
        const auto requests = flaky.server().requests();
        ASSERT_EQ(requests.size() - before, c.requests);
        const std::string& first = requests[before];
        EXPECT_EQ(test_support::requested_range_start(first).has_value(), c.ranged);
        EXPECT_EQ(test_support::request_header(first, "If-Range"),
                  c.if_range ? std::optional<std::string>(c.if_range) : std::nullopt);
        if (c.requests == 2) {
            EXPECT_FALSE(test_support::requested_range_start(requests[before + 1]).has_value());
        }
        EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
        expect_duration(dir / "e.mp3", c.seconds);
    }
}

// Through a CONNECT proxy libcurl reports the proxy's "200 Connection
// established" too; taken for the server's reply, it threw away the part
// (or, without a total length, saved only the tail).
TEST_F(MediaDownloader, ACutTransferIsResumedThroughAProxy) {
    test_support::TestPki pki;
    const std::string& mp3 = sources().mp3();
    const size_t half = mp3.size() / 2;
    for (const bool total_known : {true, false}) {
        SCOPED_TRACE(total_known ? "with the total length" : "without a total length");
        auto calls = std::make_shared<std::atomic<int>>(0);
        LoopbackServer server(
            [&, calls](const std::string& raw) {
                const std::string reply =
                    test_support::serve_file(raw, {.bytes = mp3, .etag = "\"v1\"", .total_known = total_known});
                if ((*calls)++ > 0) return reply;
                return reply.substr(0, reply.find("\r\n\r\n") + 4 + half);  // breaks off half way
            },
            {.tls = pki.server()});
        ConnectProxyEnv proxy;
        media::Request r = request_for(server.url("/e.mp3"), "e.mp3");
        r.ca_file = pki.ca_file();
        EXPECT_EQ(media::download(r), media::Outcome::converted);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_THAT(requests[1], HasSubstr("\r\nRange: bytes=" + std::to_string(half) + "-\r\n"));
        EXPECT_EQ(proxy.proxy.tunnels().size(), 2u);
        expect_duration(dir / "e.mp3", sources().seconds);
        fs::remove(dir / "e.mp3");
    }
}

TEST_F(MediaDownloader, FollowsRedirectsToHttpAndHttpsOnly) {
    test_support::TestPki pki;
    LoopbackServer cdn([](const std::string& raw) { return range_reply(raw, sources().mp3(), "audio/mpeg"); },
                       {.tls = pki.server()});
    auto moved = [](const std::string& to) {
        return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    };
    LoopbackServer redirecting(moved(cdn.url("/cdn/e.mp3")));
    media::Request r = request_for(redirecting.url("/e.mp3"), "e.mp3");
    r.ca_file = pki.ca_file();
    EXPECT_EQ(media::download(r), media::Outcome::converted);
    expect_duration(dir / "e.mp3", sources().seconds);
    fs::remove(dir / "e.mp3");

    // Certificates are checked: without the test CA the system store does not
    // know it. Asking again would not change that, so nobody waits for it.
    r.ca_file.clear();
    EXPECT_THROW(media::download(r), media::Error);
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(slept, milliseconds(0));

    const fs::path secret = sources().mp3_path();
    LoopbackServer to_file(moved("file://" + secret.string()));
    EXPECT_THROW(media::download(request_for(to_file.url("/e.mp3"), "e.mp3")), media::Error);
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(slept, milliseconds(0));
}

TEST_F(MediaDownloader, AReplyInAnotherEncodingIsNotTheEpisode) {
    const std::string& mp3 = sources().mp3();
    for (const std::string encoding : {"gzip", "br", "identity"}) {
        SCOPED_TRACE(encoding);
        LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Encoding: " + encoding +
                              "\r\nContent-Length: " + std::to_string(mp3.size()) + "\r\nConnection: close\r\n\r\n" +
                              mp3);
        const media::Request r = request_for(server.url("/e.mp3"), "e.mp3");
        if (encoding == "identity") {
            EXPECT_EQ(media::download(r), media::Outcome::converted);
            EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
            fs::remove(dir / "e.mp3");
        } else {
            EXPECT_THAT([&] { media::download(r); },
                        testing::ThrowsMessage<media::Error>(testing::StrEq(
                            "Der Server hat die Datei verpackt geschickt (Content-Encoding: " + encoding +
                            "), nicht die Audiodatei selbst")));
            EXPECT_TRUE(entries().empty());
            EXPECT_EQ(server.requests().size(), 1u);
        }
        EXPECT_EQ(test_support::request_header(server.requests().at(0), "Accept-Encoding"), "identity");
    }
}

TEST_F(MediaDownloader, AWholeReplyUnderTheSameTagNeverShortensThePart) {
    const std::string& mp3 = sources().mp3();
    FlakyServer flaky({.bytes = mp3, .etag = "\"v1\""});
    flaky.set_broken(true, mp3.size() * 2 / 3);
    EXPECT_THROW(media::download(request_for(flaky.server().url("/e.mp3"), "e.mp3")), media::Error);
    const fs::path part = download::PartNames::of(dir / "e.mp3", platform::NameCase::exact).part;
    const auto kept = fs::file_size(part);

    // A proxy drops the Range and sends the whole, which breaks off before
    // reaching the part's end: the part keeps what it had.
    flaky.serve({.bytes = mp3, .etag = "\"v1\"", .honour_range = false});
    flaky.set_broken(true, mp3.size() / 3);
    EXPECT_THAT([&] { media::download(request_for(flaky.server().url("/e.mp3"), "e.mp3")); },
                testing::ThrowsMessage<media::Error>(HasSubstr("Was bisher ankam (66 %), bleibt erhalten")));
    EXPECT_EQ(fs::file_size(part), kept);
    EXPECT_EQ(read_file(part), mp3.substr(0, kept));
}

TEST_F(MediaDownloader, AServerThatAsksForNoWaitIsStillGivenTheBackOff) {
    const std::string& mp3 = sources().mp3();
    const struct {
        const char* what;
        std::string busy;
    } cases[] = {
        {"Retry-After: 0", status_reply("503 Service Unavailable", "Retry-After: 0\r\n")},
        {"a date in the past", status_reply("503 Service Unavailable",
                                            "Date: Wed, 01 May 2024 06:00:30 GMT\r\n"
                                            "Retry-After: Wed, 01 May 2024 06:00:00 GMT\r\n")},
        // The machine's clock runs ahead of the server's.
        {"a date without the server's clock", status_reply("503 Service Unavailable",
                                                           "Retry-After: Wed, 01 May 2024 06:00:00 GMT\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reports.clear();
        slept = milliseconds(0);
        LoopbackServer server([&, n = std::make_shared<std::atomic<int>>(0)](const std::string& raw) {
            return (*n)++ < 3 ? c.busy : test_support::serve_file(raw, {.bytes = mp3, .etag = "\"v1\""});
        });
        EXPECT_EQ(media::download(request_for(server.url("/e.mp3"), "e.mp3")), media::Outcome::converted);
        EXPECT_EQ(server.requests().size(), 4u);
        EXPECT_EQ(announced_waits(), (std::vector<milliseconds>{seconds(1), seconds(2), seconds(4)}));
        EXPECT_EQ(slept, seconds(7));
        fs::remove(dir / "e.mp3");
    }
}

TEST_F(MediaDownloader, AReplyWithoutEndIsBoundedAndLeavesNothing) {
    // A live stream sends without a length for as long as one listens.
    std::string endless;
    while (endless.size() < (10u << 20)) endless += sources().mp3();
    LoopbackServer server(test_support::serve_file("GET / HTTP/1.1\r\n\r\n", {.bytes = endless, .chunked = true}));
    media::Request r = request_for(server.url("/live.mp3"), "e.mp3");
    r.duration_seconds = 60;  // the record's length: three times it at 320 kbit/s is far below 10 MiB
    EXPECT_THAT([&] { media::download(r); },
                testing::ThrowsMessage<media::Error>(HasSubstr("Die Adresse sendet ohne Ende (ein Live-Stream)")));
    EXPECT_TRUE(entries().empty());

    // Without a length but within the bound: an episode.
    LoopbackServer chunked(test_support::serve_file("GET / HTTP/1.1\r\n\r\n", {.bytes = sources().mp3(), .chunked = true}));
    r.url = chunked.url("/e.mp3");
    r.duration_seconds = sources().seconds;
    EXPECT_EQ(media::download(r), media::Outcome::converted);
}

TEST_F(MediaDownloader, AServerOrProxyOutOfReachIsNamedAndThePartStays) {
    const std::string& mp3 = sources().mp3();
    FlakyServer flaky({.bytes = mp3, .etag = "\"v1\""});
    flaky.set_broken(true);
    EXPECT_THROW(media::download(request_for(flaky.server().url("/e.mp3"), "e.mp3")), media::Error);
    const fs::path part = download::PartNames::of(dir / "e.mp3", platform::NameCase::exact).part;
    const auto kept = fs::file_size(part);
    // Media requests carry the program's agent: some servers refuse requests without one.
    EXPECT_THAT(flaky.server().requests().at(0), HasSubstr("\r\nUser-Agent: Mozilla/5.0 Sendefang/"));

    // The proxy on the way is down.
    const int closed = test_support::closed_port();
    test_support::ScopedEnv env;
    env.set("http_proxy", "http://127.0.0.1:" + std::to_string(closed));
    env.unset("no_proxy");  // the loopback servers' own bypass
    env.unset("NO_PROXY");
    reports.clear();
    EXPECT_THAT([&] { media::download(request_for(flaky.server().url("/e.mp3"), "e.mp3")); },
                testing::ThrowsMessage<media::Error>(testing::AllOf(
                    testing::StartsWith("Der Proxy „127.0.0.1:" + std::to_string(closed) + "“ ist nicht erreichbar"),
                    HasSubstr("Was bisher ankam"))));
    EXPECT_EQ(fs::file_size(part), kept);
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const media::Progress& p) {
        return p.stage == media::Stage::waiting && p.reach == media::Reach::proxy_unreachable;
    }));
}

// The same two faults against a real nginx in front of a loopback origin
// that cuts its first reply: nginx shapes what the program sees.
class AgainstNginx : public MediaDownloader {
protected:
    void SetUp() override {
        if (!test_support::nginx_installed())
            GTEST_SKIP() << test_support::kNginxProgram << " is missing (Debian's nginx-light)";
        MediaDownloader::SetUp();
    }
    // A proxy to `origin` with these directives besides.
    std::unique_ptr<test_support::NginxServer> nginx_before(const LoopbackServer& origin, const std::string& directives) {
        return std::make_unique<test_support::NginxServer>(
            pki.server(), "location / { proxy_pass http://127.0.0.1:" + std::to_string(origin.port()) + "; " +
                              directives + " }");
    }
    // What the reply's head says of its length and validators.
    platform::https::ReplyStart head_of(const std::string& url) {
        platform::https::Request fetch;
        fetch.url = url;
        fetch.ca_file = pki.ca_file();
        platform::https::ReplyStart head;
        fetch.reply_start = [&](const platform::https::ReplyStart& reply) {
            head = reply;
            return false;
        };
        EXPECT_THROW(platform::https::perform(fetch), platform::https::Aborted);
        return head;
    }

    test_support::TestPki pki;
};

// nginx with SSI and without chunks sends no length: its reply, cut at half,
// ended as if whole, and the file it made was taken as the episode by every
// later job.
TEST_F(AgainstNginx, AReplyWithoutALengthCutHalfWayIsNotTheEpisode) {
    const std::string& mp3 = sources().long_mp3();  // 20 s
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nConnection: close\r\n\r\n";
    LoopbackServer origin(head + mp3, {.cut_after = head.size() + mp3.size() / 2, .cut_first = 1});
    const auto nginx = nginx_before(origin, "ssi on; ssi_types audio/mpeg; chunked_transfer_encoding off;");
    const std::string url = nginx->url("/folge.mp3");
    // What an earlier version saved of such a cut.
    save_cut_file(mp3, 10, url, dir / "e.mp3");

    media::Request r = request_for(url, "e.mp3");
    r.ca_file = pki.ca_file();
    r.duration_seconds = 20;
    EXPECT_EQ(media::download(r), media::Outcome::converted) << nginx->error_log();
    // The cut reply, then the whole one: SSI leaves no validator to resume by.
    ASSERT_EQ(origin.requests().size(), 2u);
    EXPECT_FALSE(test_support::requested_range_start(origin.requests()[1]).has_value());
    expect_duration(dir / "e.mp3", 20);
    EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});

    EXPECT_EQ(media::download(r), media::Outcome::already_present);
    EXPECT_EQ(origin.requests().size(), 2u);
    // nginx's reply as the program saw it: no length.
    const platform::https::ReplyStart reply = head_of(url);
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.content_length.has_value());
}

// nginx hiding ETag and Last-Modified, but passing Range on: the file
// replaced under way, then a cut; the rest of the new version must not be
// joined to the old one's beginning.
TEST_F(AgainstNginx, ACutBehindHiddenValidatorsStartsOver) {
    const auto& [v1, v2] = two_versions();
    LoopbackServer origin(cut_half_way({.bytes = v1, .etag = "\"v1\"", .last_modified = "Wed, 01 May 2024 06:00:00 GMT"},
                                       {.bytes = v2, .etag = "\"v2\"", .last_modified = "Thu, 02 May 2024 06:00:00 GMT"}));
    const auto nginx = nginx_before(origin, "proxy_hide_header ETag; proxy_hide_header Last-Modified;");
    const std::string url = nginx->url("/folge.mp3");

    media::Request r = request_for(url, "e.mp3");
    r.ca_file = pki.ca_file();
    EXPECT_EQ(media::download(r), media::Outcome::converted) << nginx->error_log();
    const auto requests = origin.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(test_support::requested_range_start(requests[1]).has_value());
    expect_duration(dir / "e.mp3", 16);

    // Range is passed on, the validators are not.
    platform::https::Request ranged;
    ranged.url = url;
    ranged.ca_file = pki.ca_file();
    ranged.start_offset = 1000;
    platform::https::ReplyStart reply;
    ranged.reply_start = [&](const platform::https::ReplyStart& start) {
        reply = start;
        return false;
    };
    EXPECT_THROW(platform::https::perform(ranged), platform::https::Aborted);
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.range_start, std::optional<std::uint64_t>(1000));
    EXPECT_EQ(reply.etag, "");
    EXPECT_EQ(reply.last_modified, "");
}

// A captive portal answers every address with its sign-in page: the line
// says that a web page came, without the part's name or ffmpeg's English;
// the page never becomes part of the episode, and a part from before stays.
TEST_F(MediaDownloader, AWebPageInsteadOfTheAudioIsToldAsSuch) {
    const std::string& mp3 = sources().mp3();
    std::string page = "<!DOCTYPE html>\n<html><head><title>WLAN-Anmeldung</title></head><body>"
                       "<form action=\"/login\">Zimmernummer: <input name=\"room\"></form></body></html>\n";
    const std::string kept = " Was bisher ankam (50 %), bleibt erhalten; der nächste Download macht dort weiter.";
    const struct {
        const char* what;
        std::string portal;  // its reply
        bool after_half;     // a first attempt brought half the episode
        size_t requests;
    } cases[] = {
        {"text/html", http_reply(200, "OK", page, "text/html; charset=utf-8"), false, 1},
        {"XHTML", http_reply(200, "OK", page, "application/xhtml+xml"), false, 1},
        // ffmpeg cannot read it, and its first bytes are a page's.
        {"a page of no type", http_reply(200, "OK", "\xEF\xBB\xBF  " + page, "application/octet-stream"), false, 1},
        {"the portal comes half way", http_reply(200, "OK", page, "text/html"), true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackServer server([&, n = std::make_shared<std::atomic<int>>(0)](const std::string& raw) {
            const std::string whole = test_support::serve_file(raw, {.bytes = mp3, .etag = "\"v1\""});
            if (c.after_half && (*n)++ == 0) return whole.substr(0, whole.find("\r\n\r\n") + 4 + mp3.size() / 2);
            return c.portal;
        });
        const media::Request r = request_for(server.url("/e.mp3"), "e.mp3");
        EXPECT_THAT([&] { media::download(r); },
                    testing::ThrowsMessage<media::Error>(testing::StrEq(
                        std::string(download::kWebPageInstead) + (c.after_half ? kept : ""))));
        EXPECT_EQ(server.requests().size(), c.requests);
        if (c.after_half) {
            EXPECT_EQ(fs::file_size(download::PartNames::of(r.output, platform::NameCase::exact).part), mp3.size() / 2);
            EXPECT_EQ(entries().size(), 2u);  // the part and its record
            for (const std::string& name : entries()) fs::remove(dir / name);
        }
        EXPECT_TRUE(entries().empty());
    }
}

// A transfer that stalls says after a while that nothing comes, instead of
// its last speed and time left; the wait is counted down; once it is over the
// line says how long nothing came until the bytes flow again, and the speed
// is measured from then on, not from before the stall.
TEST_F(MediaDownloader, AQuietTransferSaysSoAndItsSpeedStartsAfreshAfterTheWait) {
    const std::string& mp3 = sources().mp3();
    const size_t half = mp3.size() / 2;
    using Clock = std::chrono::steady_clock;
    const milliseconds answer_later(1300);
    // A strong tag, so the rest may be asked for after the cut.
    const test_support::ServedFile file{.bytes = mp3, .content_type = "audio/mpeg", .etag = "\"q\""};
    LoopbackServer server(
        [&, n = std::make_shared<std::atomic<int>>(0)](const std::string& raw) {
            // The second attempt is answered only after a while, as a slow server does.
            if ((*n)++ == 1) std::this_thread::sleep_for(answer_later);
            return test_support::serve_file(raw, file);
        },
        {.cut_after = test_support::serve_file("GET /e.mp3 HTTP/1.1\r\n\r\n", file).size() - mp3.size() + half,
         .hold_after_cut = true, .cut_first = 1});
    media::Request r = request_for(server.url("/e.mp3"), "e.mp3");
    r.stall_timeout = milliseconds(2000);
    r.quiet_after = milliseconds(300);
    r.sleep = nullptr;  // the wait itself, in real time
    std::vector<Clock::time_point> at;
    r.progress = [&](const media::Progress& p) {
        reports.push_back(p);
        at.push_back(Clock::now());
    };
    EXPECT_EQ(media::download(r), media::Outcome::converted);
    EXPECT_EQ(server.requests().size(), 2u);

    auto quiet = [&](size_t i) { return reports[i].stage == media::Stage::downloading && reports[i].quiet.count() > 0; };
    const auto first_wait = std::find_if(reports.begin(), reports.end(),
                                         [](const media::Progress& p) { return p.stage == media::Stage::waiting; });
    ASSERT_NE(first_wait, reports.end());
    const size_t w = static_cast<size_t>(first_wait - reports.begin());
    ASSERT_EQ(announced_waits(), std::vector<milliseconds>{seconds(1)});
    // During the stall: quiet reports at the part's half, without speed or time left.
    ASSERT_GE(w, 1u);
    EXPECT_TRUE(quiet(w - 1));
    EXPECT_EQ(reports[w - 1].bytes, half);
    EXPECT_THAT(download::progress_text(0, 1, download::progress_texts(reports[w - 1])),
                testing::MatchesRegex("Download 1/1:  [0-9.]+%  keine Daten seit [0-9]+ s"));

    // After the wait, before any new byte: once a second how long nothing came.
    size_t i = w + 1;
    ASSERT_LT(i, reports.size());
    EXPECT_TRUE(quiet(i)) << "the line still shows the wait";
    EXPECT_GE(at[i] - at[w], milliseconds(900));
    const size_t first_quiet = i;
    long long said = -1;
    for (; i < reports.size() && reports[i].bytes == half; ++i) {
        ASSERT_TRUE(quiet(i));
        const long long seconds_quiet = std::chrono::floor<seconds>(reports[i].quiet).count();
        EXPECT_GT(seconds_quiet, said);
        // Since the last byte, before the stall and the wait.
        EXPECT_GE(reports[i].quiet, r.stall_timeout + seconds(1));
        said = seconds_quiet;
    }
    EXPECT_GE(i - first_quiet, 2u) << "while the server took its time";
    // The first bytes again: a speed measured since the wait ended, not since before the stall.
    ASSERT_LT(i, reports.size());
    ASSERT_EQ(reports[i].stage, media::Stage::downloading);
    EXPECT_EQ(reports[i].quiet, milliseconds(0));
    const double since_wait = std::chrono::duration<double>(at[i] - at[first_quiet]).count() + 0.05;
    EXPECT_GE(reports[i].bytes_per_second, static_cast<double>(reports[i].bytes - half) / since_wait);
    expect_duration(dir / "e.mp3", sources().seconds);
}

}  // namespace
