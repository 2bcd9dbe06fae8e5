/*
 * Runs the HTTPS client against a loopback server and checks the German failure texts separately,
 * without a connection. The GET tests give a LoopbackServer one canned reply, call https::perform
 * on its URL, then look at the response or the exception and at the raw request the server
 * recorded. The text tests cover two plain functions that work in sequence: socket_fault sorts a
 * system error number into a SocketFault, and failure_text combines that fault with libcurl's code
 * and message into the sentence a user sees.
 */
#include "platform/https_client.h"

#include "platform/curl_errors.h"

#include "tests/support/loopback_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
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
    // 3 MiB, large enough that the body cannot be expected to arrive in a single read.
    std::string payload(3 << 20, '\0');
    // The product is shifted after the multiplication: i = 1 gives 7919 >> 3 = 989, stored as its
    // low byte 221. The pattern repeats only after 2048 bytes, so a byte lost or moved inside a
    // block shows up in the comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7919 >> 3);
    LoopbackServer server(http_reply(200, "OK", payload, "application/zip"));

    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    https::Request request;
    request.url = server.url("/Kistwerk/FFMPEG.zip");
    request.progress = [&](std::uint64_t received, std::uint64_t total) { progress.emplace_back(received, total); };
    const https::Response response = https::perform(request);

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.reason, "OK");
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 3 MiB.
    EXPECT_TRUE(response.body == payload);
    // Fatal on purpose: back() on an empty vector is undefined.
    ASSERT_FALSE(progress.empty());
    // The last report must have both numbers at the full size, 3145728 of 3145728.
    EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{payload.size()}, std::uint64_t{payload.size()}));
    // Equal neighbours are allowed, so a repeated report passes; a count that goes back does not.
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
        // Without this line a call that returns normally would pass the test, as the checks stand
        // in the handler.
        FAIL() << "no failure";
    } catch (const https::HttpStatusError& e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_EQ(e.reason(), "Not Found");
        EXPECT_STREQ(e.what(), "HTTP Error 404: Not Found");
    }
}

// The socket layer's numbers differ between the systems (errno, Winsock).
TEST(TransportFailureText, TellsSocketFaultsApartOnBothSystems) {
    using https::SocketFault;
    const struct {
        // The flag picks the numbering, so both tables are tested whichever system runs the test.
        long code;
        bool windows;
        SocketFault fault;
    } cases[] = {
        {ECONNREFUSED, false, SocketFault::refused},    {10061, true, SocketFault::refused},
        {ECONNRESET, false, SocketFault::reset},        {10054, true, SocketFault::reset},
        {ENETUNREACH, false, SocketFault::unreachable}, {10051, true, SocketFault::unreachable},
        {EHOSTUNREACH, false, SocketFault::unreachable}, {10065, true, SocketFault::unreachable},
        {0, false, SocketFault::other},                 {0, true, SocketFault::other},
        // A POSIX number means nothing to Winsock, and the other way round.
        {ECONNREFUSED, true, SocketFault::other},       {10061, false, SocketFault::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(https::socket_fault(c.code, c.windows), c.fault) << c.code << (c.windows ? " (Windows)" : "");
}

TEST(TransportFailureText, NamesTheCaseAUserMeetsAndKeepsTheLibraryText) {
    using https::SocketFault;
    const struct {
        CURLcode code;
        // One libcurl code can lead to several sentences: CURLE_COULDNT_CONNECT reads differently
        // for unreachable, refused and other. A reset also takes precedence over the code, as the
        // CURLE_SSL_CONNECT_ERROR row shows.
        SocketFault fault;
        const char* library_text;
        const char* expected;
    } cases[] = {
        {CURLE_COULDNT_RESOLVE_HOST, SocketFault::other, "Could not resolve host: api.ardaudiothek.de",
         "Der Name des Servers konnte nicht aufgelöst werden (Could not resolve host: api.ardaudiothek.de)"},
        {CURLE_COULDNT_CONNECT, SocketFault::unreachable, "Failed to connect to api.ardaudiothek.de port 443",
         "Keine Verbindung: das Netzwerk oder der Server ist nicht erreichbar "
         "(Failed to connect to api.ardaudiothek.de port 443)"},
        {CURLE_COULDNT_CONNECT, SocketFault::refused, "x", "Der Server hat die Verbindung abgelehnt (x)"},
        {CURLE_COULDNT_CONNECT, SocketFault::other, "x", "Keine Verbindung zum Server möglich (x)"},
        {CURLE_RECV_ERROR, SocketFault::reset, "Recv failure: Connection reset by peer",
         "Der Server hat die Verbindung zurückgesetzt (Recv failure: Connection reset by peer)"},
        {CURLE_SSL_CONNECT_ERROR, SocketFault::reset, "x", "Der Server hat die Verbindung zurückgesetzt (x)"},
        {CURLE_OPERATION_TIMEDOUT, SocketFault::other, "Connection timed out after 20001 milliseconds",
         "Zeitüberschreitung: der Server hat nicht rechtzeitig geantwortet "
         "(Connection timed out after 20001 milliseconds)"},
        // Without a text of its own, libcurl's text for the code.
        {CURLE_GOT_NOTHING, SocketFault::other, "",
         "Der Server hat die Verbindung ohne Antwort geschlossen (Server returned nothing (no headers, no data))"},
        {CURLE_UNSUPPORTED_PROTOCOL, SocketFault::other, "Protocol \"gopher\" not supported",
         "Die Verbindung zum Server ist fehlgeschlagen (Protocol \"gopher\" not supported)"},
    };
    // Whole strings are compared, so the CURLE_GOT_NOTHING row also depends on the wording of the
    // linked libcurl.
    for (const auto& c : cases) EXPECT_EQ(https::failure_text(c.code, c.fault, c.library_text), c.expected);
}

}  // namespace
