/*
 * Measures that a request to a server that stops answering fails after about 20 seconds with a
 * German text. Two TLS servers fall silent at different points, one before the handshake and one
 * after reading the request. Each request runs on a thread of its own and hands back its duration
 * and error text as an Outcome.
 */
#include "catalogue/gql.h"

#include "tests/support/loopback_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace {

using test_support::LoopbackServer;
using test_support::ServerMode;

struct Outcome {
    double seconds;
    std::string error;
};

std::future<Outcome> request_in_background(const LoopbackServer& server, const std::string& ca_file) {
    // The server is captured by reference and must outlive the future; the CA path is copied.
    return std::async(std::launch::async, [&server, ca_file] {
        const auto start = std::chrono::steady_clock::now();
        Outcome outcome{0, ""};
        try {
            nlohmann::ordered_json variables = nlohmann::ordered_json::object();
            variables["q"] = "x";
            catalogue::_gql(std::string(catalogue::SEARCH_Q), variables, {server.url(), ca_file});
            // A marker for a call that returned, which the test rejects below.
            outcome.error = "(no failure)";
        } catch (const std::runtime_error& e) {
            outcome.error = e.what();
        }
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return outcome;
    });
}

// Slow: waits out the 20-second limit, both cases at once.
TEST(GqlTimeout, SilentServerFailsTheRequestAfterTwentySeconds) {
    test_support::TestPki pki;
    LoopbackServer no_handshake("", {.tls = pki.server(), .mode = ServerMode::silent_on_accept});
    LoopbackServer no_reply("", {.tls = pki.server(), .mode = ServerMode::silent_after_request});

    // Both requests start before the first get(), so the waits overlap and take about 20 seconds
    // together instead of 40.
    auto during_handshake = request_in_background(no_handshake, pki.ca_file());
    auto waiting_for_reply = request_in_background(no_reply, pki.ca_file());

    for (auto* pending : {&during_handshake, &waiting_for_reply}) {
        const Outcome outcome = pending->get();
        SCOPED_TRACE(outcome.error);
        // The lower bound catches a request that fails early for another reason; the upper one
        // leaves room for a slow machine.
        EXPECT_GE(outcome.seconds, 19.5);
        EXPECT_LE(outcome.seconds, 23.0);
        EXPECT_NE(outcome.error, "(no failure)");
        // In German, whichever limit ran out: libcurl's during the handshake, the client's own after it.
        EXPECT_THAT(outcome.error, testing::StartsWith("Zeitüberschreitung: "));
    }
    // The counts confirm where each server stopped: no request was read before the handshake, and
    // exactly one after it.
    EXPECT_TRUE(no_handshake.requests().empty());
    EXPECT_EQ(no_reply.requests().size(), 1u);
}

}  // namespace
