/*
 * Runs a complete catalogue search through a local CONNECT proxy and checks which way the requests
 * went. The proxy is chosen through environment variables, which a test has to set before it
 * searches. The search then calls _gql for its requests, the TLS loopback server answers them from
 * catalogue_reply, and the test compares the titles found with what the proxy and the server each
 * recorded.
 */
#include "catalogue/gql.h"
#include "catalogue/search.h"

#include "tests/support/connect_proxy.h"
#include "tests/support/loopback_server.h"
#include "tests/support/proxy_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using test_support::ConnectProxy;
using test_support::http_reply;
using test_support::LoopbackServer;

// One direct hit and one program set with two episodes.
std::string catalogue_reply(const std::string& raw_request) {
    // Told apart by the query text in the body; whatever is not the search gets the episodes
    // reply. With one program set in the first reply, a full search therefore makes two requests.
    if (test_support::request_body(raw_request).find("query Search") != std::string::npos)
        return http_reply(200, "OK", R"({"data": {"search": {"items": {"nodes": [{"id": "h1", "title": "Treffer"}]},
                                         "programSets": {"nodes": [{"id": "s1", "title": "Reihe"}]}}}})");
    return http_reply(200, "OK", R"({"data": {"programSet": {"title": "Reihe", "items": {"nodes": [
                                     {"id": "e1", "title": "Folge 2"}, {"id": "e2", "title": "Folge 1"}]}}}})");
}

// Takes the test certificates (pki_) and the environment helper (env_) from the base fixture.
class GqlProxy : public test_support::ProxyFixture {
protected:
    std::vector<std::string> search_titles(const LoopbackServer& server) {
        // The server's certificate comes from the test PKI, so the endpoint has to name that CA
        // file for verification to succeed.
        const catalogue::GqlEndpoint endpoint{server.url("/graphql"), pki_->ca_file()};
        std::vector<std::string> titles;
        for (const auto& e : catalogue::search_audiothek(
                 "krimi", 50, [&](const std::string& q, const nlohmann::ordered_json& v) { return catalogue::_gql(q, v, endpoint); }))
            titles.push_back(e.title);
        return titles;
    }
};

TEST_F(GqlProxy, SearchGoesThroughTheProxyNamedByHttpsProxy) {
    LoopbackServer server(catalogue_reply, {.tls = pki_->server()});
    ConnectProxy proxy;
    env_.set("https_proxy", proxy.url());
    // Both spellings are cleared, since an entry inherited from the developer's shell could let
    // the request bypass the proxy.
    env_.unset("no_proxy");
    env_.unset("NO_PROXY");

    // The direct hit comes first, then the set's episodes in the order of the reply.
    EXPECT_THAT(search_titles(server), testing::ElementsAre("Treffer", "Folge 2", "Folge 1"));
    // Both requests went through a tunnel of their own; TLS still ends at the server.
    const std::string target = server.host() + ":" + std::to_string(server.port());
    EXPECT_THAT(proxy.tunnels(), testing::ElementsAre(target, target));
    EXPECT_EQ(server.requests().size(), 2u);
    // The tunnel's request carries the program's agent too: a proxy that
    // filters on it would refuse a CONNECT without one.
    std::string agent;
    // Read from the program's own header list, so the expectation follows a change of the agent.
    for (const auto& [name, value] : catalogue::HEADERS)
        if (std::string(name) == "User-Agent") agent = value;
    // An empty agent would reduce the check below to a header without a value.
    ASSERT_FALSE(agent.empty());
    ASSERT_EQ(proxy.requests().size(), 2u);
    // The line breaks on both sides make this match a complete header line, not a part of one.
    for (const std::string& head : proxy.requests()) EXPECT_THAT(head, testing::HasSubstr("\r\nUser-Agent: " + agent + "\r\n"));
}

TEST_F(GqlProxy, NoProxyListLetsTheRequestGoDirectly) {
    LoopbackServer server(catalogue_reply, {.tls = pki_->server()});
    ConnectProxy proxy;
    env_.set("https_proxy", proxy.url());
    env_.unset("NO_PROXY");
    // The server's host is the second entry, so the list has to be split and searched beyond its
    // first name.
    env_.set("no_proxy", "example.org," + server.host());

    EXPECT_THAT(search_titles(server), testing::ElementsAre("Treffer", "Folge 2", "Folge 1"));
    // https_proxy is still set here, so an empty list shows that no_proxy won.
    EXPECT_TRUE(proxy.tunnels().empty());
    EXPECT_EQ(server.requests().size(), 2u);
}

// A proxy that refuses or asks for a sign-in fails the search with a text
// that names it, not the catalogue's server; nothing is asked a second time.
TEST_F(GqlProxy, ARefusingProxyFailsTheSearchAndSaysWhichProxy) {
    const struct {
        int status;
        const char* says;
    } cases[] = {
        {407, "verlangt eine Anmeldung, die Sendefang nicht geben konnte (HTTP 407)"},
        {403, "hat die Verbindung zum Server abgelehnt (HTTP 403)"},
    };
    // Server and proxy are new in each round, so the recorded requests belong to one status.
    for (const auto& c : cases) {
        LoopbackServer server(catalogue_reply, {.tls = pki_->server()});
        ConnectProxy proxy({.refuse_status = c.status});
        env_.set("https_proxy", proxy.url());
        env_.unset("no_proxy");
        env_.unset("NO_PROXY");
        // The search is wrapped in a lambda because ThrowsMessage has to make the call itself.
        // StrEq compares the whole message, including the German quotation marks around the
        // proxy's host and port.
        EXPECT_THAT([&] { search_titles(server); },
                    testing::ThrowsMessage<std::runtime_error>(testing::StrEq(
                        "Der Proxy \u201E127.0.0.1:" + std::to_string(proxy.port()) + "\u201C " + c.says)))
            << c.status;
        // A refused CONNECT opens no tunnel, so the catalogue's server must not have seen a
        // request.
        EXPECT_TRUE(server.requests().empty());
        EXPECT_TRUE(proxy.tunnels().empty());
#ifndef _WIN32
        EXPECT_EQ(proxy.requests().size(), 1u) << c.status;
#endif
    }
}

}  // namespace
