/*
 * Runs https::perform against loopback servers and checks what reaches the request's two
 * callbacks, what is returned and what is thrown. Most tests build the request with streaming(),
 * which ties both callbacks to a Collected, then compare that Collected and the requests the
 * server recorded with what was served. The callbacks hold a reference, so the Collected has to
 * outlive the perform call. Replies are either fixed strings or handlers that build one from the
 * raw request, which is how ranges, refusals and endless redirects are played.
 */
#include "platform/https_client.h"

#include "tests/support/connect_proxy.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scoped_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace https = platform::https;
using test_support::http_reply;
using test_support::LoopbackServer;
using test_support::range_reply;
using testing::HasSubstr;
using testing::Not;

// Fills the body with a repeatable pattern, so that a lost, doubled or shifted piece shows in a
// comparison. Byte 0 is 0; byte 1 is 2654435761 >> 13 = 324027, cut to its low eight bits, 187.
std::string resource(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 2654435761u) >> 13);
    return out;
}

std::string redirect(int status, const std::string& location) {
    // Content-Length has to match the text at the end, which is 21 bytes long; change both
    // together.
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
           "\r\nContent-Length: 21\r\nConnection: close\r\n\r\nbody of the redirect.";
}

struct Collected {
    // A list rather than a single value, so a reply_start called twice for one request is noticed.
    std::vector<https::ReplyStart> starts;
    std::string body;
    size_t pieces = 0;
};

// Both callbacks return true, which lets the transfer go on; a test that wants to stop it sets its
// own.
https::Request streaming(const std::string& url, Collected& out) {
    https::Request request;
    request.url = url;
    request.reply_start = [&out](const https::ReplyStart& s) {
        out.starts.push_back(s);
        return true;
    };
    request.body_sink = [&out](std::string_view piece) {
        out.body.append(piece);
        ++out.pieces;
        return true;
    };
    return request;
}

TEST(HttpsStreaming, TheSinkGetsTheWholeBodyPieceByPiece) {
    const std::string data = resource(5 << 20);
    LoopbackServer server(http_reply(200, "OK", data, "audio/mpeg"));
    Collected got;
    const https::Response response = https::perform(streaming(server.url("/episode.mp3"), got));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.empty());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 5 MiB strings on a mismatch.
    EXPECT_TRUE(got.body == data);
    // One single piece would mean the body had been gathered first and handed over at the end.
    EXPECT_GT(got.pieces, 1u);
    ASSERT_EQ(got.starts.size(), 1u);
    EXPECT_EQ(got.starts[0].status, 200);
    EXPECT_EQ(got.starts[0].content_length, data.size());
    EXPECT_EQ(got.starts[0].range_start, std::nullopt);
    // With start_offset left alone the whole resource is asked for, so no Range header may go out.
    EXPECT_THAT(server.requests().at(0), Not(HasSubstr("Range:")));
}

TEST(HttpsStreaming, ASinkThatSaysStopAbortsTheTransfer) {
    const std::string data = resource(8 << 20);
    LoopbackServer server(http_reply(200, "OK", data, "audio/mpeg"));
    https::Request request;
    request.url = server.url("/episode.mp3");
    size_t received = 0;
    request.body_sink = [&](std::string_view piece) {
        received += piece.size();
        // The piece that brings the count to 100000 or more is still counted, then refused. The
        // total therefore ends somewhat above the limit, but has to stay below the full 8 MiB.
        return received < 100000;
    };
    EXPECT_THROW(https::perform(request), https::Aborted);
    EXPECT_LT(received, data.size());

    // The same request again without a sink, so only the false from reply_start can cause the
    // Aborted.
    request.body_sink = nullptr;
    request.reply_start = [](const https::ReplyStart&) { return false; };
    EXPECT_THROW(https::perform(request), https::Aborted);
}

TEST(HttpsStreaming, ARangeRequestTellsAPartFromTheWhole) {
    const std::string data = resource(300000);
    struct Case {
        bool server_honours_range;
        long status;
        std::string body;
    };
    // From offset 123456 the part is 300000 - 123456 = 176544 bytes. A server that ignores the
    // range answers 200 with all 300000, and the caller has to learn from the reply's start which
    // of the two is coming.
    const Case cases[] = {{true, 206, data.substr(123456)}, {false, 200, data}};
    for (const Case& c : cases) {
        LoopbackServer server([&](const std::string& raw) { return range_reply(raw, data, "audio/mpeg", c.server_honours_range); });
        Collected got;
        https::Request request = streaming(server.url("/e.mp3"), got);
        request.start_offset = 123456;
        const https::Response response = https::perform(request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_THAT(server.requests().at(0), HasSubstr("\r\nRange: bytes=123456-\r\n"));
        ASSERT_EQ(got.starts.size(), 1u);
        EXPECT_EQ(got.starts[0].status, c.status);
        // content_length counts this reply's body, 176544 for the part, while full_length below
        // stays 300000.
        EXPECT_EQ(got.starts[0].content_length, c.body.size());
        EXPECT_TRUE(got.body == c.body);
        if (c.status == 206) {
            EXPECT_EQ(got.starts[0].range_start, 123456u);
            EXPECT_EQ(got.starts[0].full_length, data.size());
        } else {
            EXPECT_EQ(got.starts[0].range_start, std::nullopt);
        }
    }
}

// A refused reply still tells what its header said: how long the resource
// is, when to ask again, and by which clock.
TEST(HttpsStreaming, AStatusErrorKeepsWhatItsHeaderSaid) {
    const std::string data = resource(1000);
    const struct {
        const char* what;
        LoopbackServer::Handler handler;
        long status;
        std::optional<std::uint64_t> full_length;
        // Both are expected as the header's own text, neither parsed nor converted; an absent
        // header gives an empty string.
        std::string retry_after, date;
    } cases[] = {
        {"416 past the end", [&](const std::string& raw) { return range_reply(raw, data); }, 416, 1000, "", ""},
        {"416 of unknown length",
         [](const std::string&) { return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n"; }, 416,
         std::nullopt, "", ""},
        {"503 with a wait",
         [](const std::string&) {
             return "HTTP/1.1 503 Service Unavailable\r\nDate: Wed, 01 May 2024 06:00:00 GMT\r\n"
                    "Retry-After: 120\r\nContent-Length: 0\r\n\r\n";
         },
         503, std::nullopt, "120", "Wed, 01 May 2024 06:00:00 GMT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackServer server(c.handler);
        https::Request request;
        request.url = server.url("/e.mp3");
        // The resource's last byte is at 999, so 1000 is the first offset past its end. The other
        // two handlers ignore the request and answer the same whatever the offset.
        request.start_offset = 1000;
        try {
            https::perform(request);
            ADD_FAILURE() << "no failure";
        } catch (const https::HttpStatusError& e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.reply().status, c.status);
            EXPECT_EQ(e.reply().full_length, c.full_length);
            EXPECT_EQ(e.reply().retry_after, c.retry_after);
            EXPECT_EQ(e.reply().date, c.date);
        }
    }
}

TEST(HttpsStreaming, TheReplyStartTellsTheContentEncoding) {
    // The four bytes are no gzip data, so any attempt to decode them would fail instead of
    // yielding "abcd".
    LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd");
    Collected got;
    https::perform(streaming(server.url("/e.mp3"), got));
    ASSERT_EQ(got.starts.size(), 1u);
    EXPECT_EQ(got.starts[0].content_encoding, "gzip");
    // Not decoded on the way: libcurl was not asked to.
    EXPECT_EQ(got.body, "abcd");
}

TEST(HttpsStreaming, RedirectsAreFollowedOnlyWhenAskedFor) {
    const std::string data = resource(70000);
    LoopbackServer target(http_reply(200, "OK", data, "audio/mpeg"));
    for (int status : {301, 302, 303, 307, 308}) {
        LoopbackServer first(redirect(status, target.url("/cdn/e.mp3")));

        // The catalogue's requests keep failing on a redirect, as before.
        https::Request plain;
        plain.url = first.url("/e.mp3");
        try {
            https::perform(plain);
            ADD_FAILURE() << "redirect followed without being asked to";
        } catch (const https::HttpStatusError& e) {
            EXPECT_EQ(e.status(), status);
        }

        Collected got;
        https::Request request = streaming(first.url("/e.mp3"), got);
        request.follow_redirects = true;
        const https::Response response = https::perform(request);
        EXPECT_EQ(response.status, 200);
        // Only the final reply reaches the callbacks; the redirect's own body does not.
        EXPECT_TRUE(got.body == data) << status;
        ASSERT_EQ(got.starts.size(), 1u);
        EXPECT_EQ(got.starts[0].content_length, data.size());
    }
    // The target outlives all five rounds, and its first recorded request comes from the 301
    // round. Its path is the one from Location, not the /e.mp3 first asked for.
    EXPECT_THAT(target.requests().at(0), testing::StartsWith("GET /cdn/e.mp3 HTTP/1.1\r\n"));
}

TEST(HttpsStreaming, RedirectsLeadToHttpAndHttpsOnly) {
    for (const std::string location : {"file:///etc/passwd", "ftp://127.0.0.1/e.mp3", "gopher://127.0.0.1/e",
                                       "dict://127.0.0.1/x"}) {
        LoopbackServer first(redirect(302, location));
        Collected got;
        https::Request request = streaming(first.url("/e.mp3"), got);
        request.follow_redirects = true;
        EXPECT_THROW(https::perform(request), https::Error) << location;
        // The 21 bytes sent along with the redirect must not show up here either.
        EXPECT_TRUE(got.body.empty()) << location;
    }
    // Nor does the first address.
    https::Request request;
    request.url = "file:///etc/passwd";
    EXPECT_THROW(https::perform(request), https::Error);
}

TEST(HttpsStreaming, EndlessRedirectsEnd) {
    std::unique_ptr<LoopbackServer> loop;
    // The handler reads loop only when a request comes in, by which time the assignment is done;
    // that is why the pointer is declared on its own line first.
    loop = std::make_unique<LoopbackServer>([&](const std::string&) { return redirect(302, loop->url("/again")); });
    https::Request request;
    request.url = loop->url("/again");
    request.follow_redirects = true;
    EXPECT_THROW(https::perform(request), https::Error);
    // The first request and at most ten redirects followed after it.
    EXPECT_LE(loop->requests().size(), 11u);
}

TEST(HttpsStreaming, RedirectsKeepVerifyingCertificates) {
    test_support::TestPki pki;
    LoopbackServer trusted(http_reply(200, "OK", "trusted", "audio/mpeg"), {.tls = pki.server()});
    LoopbackServer untrusted(http_reply(200, "OK", "untrusted", "audio/mpeg"), {.tls = pki.untrusted_server()});
    for (const auto& [target, ok] : {std::pair{&trusted, true}, std::pair{&untrusted, false}}) {
        // The first hop always has the certificate that ca_file vouches for, so in the second
        // round the failure can only come from the redirect's target.
        LoopbackServer first(redirect(302, target->url("/e.mp3")), {.tls = pki.server()});
        Collected got;
        https::Request request = streaming(first.url("/e.mp3"), got);
        request.follow_redirects = true;
        request.ca_file = pki.ca_file();
        if (ok) {
            https::perform(request);
            EXPECT_EQ(got.body, "trusted");
        } else {
            EXPECT_THROW(https::perform(request), https::Error);
            EXPECT_EQ(got.body, "");
        }
    }
}

// The page a proxy sends with its 407 is not the resource: it never reaches
// the sink or the reply's start, whether or not a logon was offered for it.
TEST(HttpsStreaming, AProxysSignInPageNeverReachesTheSink) {
    LoopbackServer server(http_reply(200, "OK", resource(1000), "audio/mpeg"));
    for (const std::vector<std::string>& challenges :
         {std::vector<std::string>{"Basic realm=\"proxy\""}, std::vector<std::string>{"Negotiate", "NTLM"}}) {
        SCOPED_TRACE(challenges.back());
        test_support::ConnectProxy proxy({.refuse_status = 407, .challenges = challenges});
        test_support::ScopedEnv env;
        for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env.unset(name);
        env.set("http_proxy", proxy.url());
        Collected got;
        https::Request request = streaming(server.url("/e.mp3"), got);
        EXPECT_THROW(https::perform(request), https::ProxyRefused);
        EXPECT_TRUE(got.starts.empty());
        EXPECT_EQ(got.body, "");
        EXPECT_TRUE(server.requests().empty());
        ASSERT_FALSE(proxy.requests().empty());
        // For plain http a proxy is given the full address in the request line, with no CONNECT
        // before it.
        EXPECT_THAT(proxy.requests()[0], testing::StartsWith("GET http://127.0.0.1:" + std::to_string(server.port()) +
                                                             "/e.mp3 HTTP/1.1\r\n"));
    }
}

}  // namespace
