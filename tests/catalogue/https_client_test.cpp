#include "platform/https_client.h"

#include "tests/support/loopback_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace https = platform::https;
using test_support::http_reply;
using test_support::LoopbackServer;

// The client also fetches large files with a plain GET (FFmpeg archive).
TEST(HttpsClientGet, ReadsTheWholeBodyAndReportsProgress) {
    std::string payload(3 << 20, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7919 >> 3);
    LoopbackServer server(http_reply(200, "OK", payload, "application/zip"));

    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    https::Request request;
    request.url = server.url("/Kistwerk/FFMPEG.zip");
    request.progress = [&](std::uint64_t received, std::uint64_t total) { progress.emplace_back(received, total); };
    const https::Response response = https::perform(request);

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.reason, "OK");
    EXPECT_TRUE(response.body == payload);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{payload.size()}, std::uint64_t{payload.size()}));
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1].first, progress[i].first);

    // No header fields of the program's own.
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string raw = server.requests()[0];
    EXPECT_THAT(raw, testing::StartsWith("GET /Kistwerk/FFMPEG.zip HTTP/1.1\r\n"));
    EXPECT_THAT(raw, testing::Not(testing::HasSubstr("User-Agent")));
}

TEST(HttpsClientGet, ErrorStatusCarriesCodeAndReason) {
    LoopbackServer server(http_reply(404, "Not Found", "missing", "text/plain"));
    https::Request request;
    request.url = server.url("/x.zip");
    try {
        https::perform(request);
        FAIL() << "no failure";
    } catch (const https::HttpStatusError& e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_EQ(e.reason(), "Not Found");
        EXPECT_STREQ(e.what(), "HTTP Error 404: Not Found");
    }
}

}  // namespace
