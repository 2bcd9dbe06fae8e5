/*
 * Tests how a GraphQL request is written and how its reply or failure is read. The body cases call
 * _gql_body directly; the wire tests run _gql against a LoopbackServer that plays back prepared
 * raw bytes over TLS. The certificates come from a TestPki behind a static pointer, which GqlReply
 * and GqlTransportFailure share by deriving from GqlWire. A server must be running before its
 * endpoint is taken, because host and port come from it. Failures are expected as
 * std::runtime_error, usually with their text checked too.
 */
#include "catalogue/gql.h"
#include "catalogue/search.h"

#include "tests/support/loopback_server.h"
#include "tests/support/wine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <ostream>
#include <stdexcept>

namespace {

using catalogue::_gql;
using catalogue::_gql_body;
using catalogue::GqlEndpoint;
using nlohmann::json;
using nlohmann::ordered_json;
using test_support::http_reply;
using test_support::LoopbackServer;
using test_support::ServerOptions;
using test_support::TestPki;

// Gives {"q": q} as variables. The ordered type matters because the body is compared as text,
// where the order of members counts.
ordered_json term(const std::string& q) {
    ordered_json v = ordered_json::object();
    v["q"] = q;
    return v;
}

// --- Request body -----------------------------------------------------------

struct BodyCase {
    const char* name;
    std::string term;
    const char* escaped;  // as it must appear between the quotes
};
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

// Code points beyond U+FFFF need a surrogate pair: U+1F3A7 minus 0x10000 is 0xF3A7, whose upper
// ten bits give d83c and lower ten dfa7. DEL must be escaped although JSON does not demand it, and
// the slash must stay as it is. The literal is split after \x7f because the following b would
// otherwise be read as another hex digit.
const BodyCase kBodyCases[] = {
    {"Umlauts", "Käse Öl Übermut ß", R"(K\u00e4se \u00d6l \u00dcbermut \u00df)"},
    {"BeyondBasicPlane", "Musik 🎧", R"(Musik \ud83c\udfa7)"},
    {"ControlCharactersAndDel", "a\x01\x1f\t\n\r\b\f\x7f" "b", R"(a\u0001\u001f\t\n\r\b\f\u007fb)"},
    {"QuotesAndBackslashes", R"(say "hi" \ back/slash)", R"(say \"hi\" \\ back/slash)"},
    {"EuroSignAndNoBreakSpace", "5\u00a0€", R"(5\u00a0\u20ac)"},
};

class GqlBody : public testing::TestWithParam<BodyCase> {};

TEST_P(GqlBody, IsOneAsciiLineWithBlankSeparators) {
    // The line breaks at both ends of the query must survive as \n escapes; trimming the document
    // would fail the comparison.
    const std::string body = _gql_body("\nquery A {\n  b\n}\n", term(GetParam().term));
    EXPECT_EQ(body, std::string(R"({"query": "\nquery A {\n  b\n}\n", "variables": {"q": ")") + GetParam().escaped +
                        R"("}})");
}

INSTANTIATE_TEST_SUITE_P(Terms, GqlBody, testing::ValuesIn(kBodyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GqlBodyDocuments, CarryTheDocumentsUnchangedAndVariablesInOrder) {
    // "id" goes in before "count" on purpose: a JSON type that sorts its keys would write "count"
    // first and fail the EndsWith check below.
    ordered_json vars = ordered_json::object();
    vars["id"] = "ps-1";
    vars["count"] = 15;
    const std::string body = _gql_body(catalogue::EPISODES_Q, vars);

    // The bytes are read as unsigned char so that values from 0x80 up do not turn negative where
    // char is signed. The range also excludes raw line breaks and DEL.
    for (unsigned char c : body) ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c);
    EXPECT_THAT(body, testing::StartsWith(R"({"query": "\nquery Episodes($id: ID!, $count: Int!) {\n  programSet)"));
    EXPECT_THAT(body, testing::EndsWith(R"(}\n  }\n}\n", "variables": {"id": "ps-1", "count": 15}})"));
    // Parsing undoes the escaping, so this compares the complete document and not just the two
    // ends checked above.
    EXPECT_EQ(json::parse(body)["query"], std::string(catalogue::EPISODES_Q));
    EXPECT_EQ(json::parse(_gql_body(catalogue::SEARCH_Q, term("x")))["query"], std::string(catalogue::SEARCH_Q));
}

// --- Over the wire ----------------------------------------------------------

// One PKI for the whole suite: generating keys per test would only cost time.
class GqlWire : public testing::Test {
protected:
    // The derived suites inherit this pair of functions, and gtest calls it once for each suite.
    // Suites run one after another, so the shared pointer is filled again after the previous
    // teardown has cleared it.
    static void SetUpTestSuite() { pki_ = new TestPki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    // Overwrites whatever identity the options carry with the one that endpoint() trusts. A test
    // that wants the untrusted certificate must set options.tls itself.
    static ServerOptions tls(ServerOptions options = {}) {
        options.tls = pki_->server();
        return options;
    }
    // Pairs the server's address with the CA file of the shared PKI, so _gql accepts a server
    // started through tls() and refuses one with a certificate of the other CA.
    static GqlEndpoint endpoint(const LoopbackServer& server) { return {server.url("/graphql"), pki_->ca_file()}; }

    static TestPki* pki_;
};
TestPki* GqlWire::pki_ = nullptr;

// Two identical calls must give two identical requests on two connections. A client that kept its
// connection open for reuse would fail the connection count, and a changed header order would fail
// the text comparison.
TEST_F(GqlWire, SendsExactlyTheseBytesOnAConnectionOfItsOwn) {
    LoopbackServer server(http_reply(200, "OK", R"({"data": {}})"), tls());
    const ordered_json vars = term("Käse");
    _gql(std::string(catalogue::SEARCH_Q), vars, endpoint(server));
    _gql(std::string(catalogue::SEARCH_Q), vars, endpoint(server));

    // The body comes from the same function that the GqlBody cases test, so this test pins down
    // the request line and headers around it. Content-Length counts the escaped text, in which the
    // ä of Käse takes six bytes.
    const std::string body = _gql_body(catalogue::SEARCH_Q, vars);
    const std::string expected = "POST /graphql HTTP/1.1\r\n"
                                 "Host: " + server.host() + ":" + std::to_string(server.port()) + "\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n"
                                 "Content-Type: application/json\r\n"
                                 "User-Agent: Mozilla/5.0 Sendefang/3.0\r\n"
                                 "Accept-Encoding: identity\r\n"
                                 "Connection: close\r\n"
                                 "\r\n" + body;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], expected);
    EXPECT_EQ(requests[1], expected);
    EXPECT_EQ(server.connections(), 2u);
}

struct ReplyCase {
    // Becomes the test's name suffix, so it must be unique within the table and use only letters,
    // digits and underscores.
    const char* name;
    std::string reply;                  // raw bytes from the server
    // Left empty, the whole reply is sent.
    std::optional<size_t> cut_after;    // close the connection after this many bytes
    // Decides which branch the test takes: with a value, _gql must return exactly this JSON;
    // without one, it must throw.
    std::optional<std::string> data;    // expected "data" (JSON text), or
    std::string error;                  // the expected failure text, exactly or
    // When this and `error` are both empty, a failing case only has to give some text.
    // ClosedMidReply relies on that, as the wording for an early close differs by platform.
    std::string error_part = {};        // a part of it
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

std::string with_body(const std::string& body) { return http_reply(200, "OK", body); }

// `levels` arrays, one inside the other.
std::string arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Shared by the reply table and the search test, which must both stop at the same limit. Since the
// outer object counts, 511 arrays inside it make 512 levels and pass, while 512 arrays make 513
// and fail.
const std::string kTooDeep = "Die Antwort des Dienstes ist zu tief verschachtelt (mehr als 512 Ebenen)";

const ReplyCase kReplyCases[] = {
    {"Data", with_body(R"({"data": {"search": {"items": {"nodes": []}}}})"), {},
     R"({"search": {"items": {"nodes": []}}})", ""},
    {"DataDespiteLatin1Charset",
     http_reply(200, "OK", R"({"data": {"t": "Käse"}})", "application/json; charset=iso-8859-1"), {},
     R"({"t": "Käse"})", ""},
    {"DataAndErrors", with_body(R"({"data": {"a": 1}, "errors": [{"message": "Zu viele Anfragen"}, {"message": "x"}]})"),
     {}, {}, "Zu viele Anfragen"},
    {"ErrorWithoutMessage", with_body(R"({"errors": [{"code": "E1", "path": ["search"]}]})"), {}, {},
     R"([{"code":"E1","path":["search"]}])"},
    {"ErrorWithNullMessage", with_body(R"({"errors": [{"message": null}]})"), {}, {}, R"([{"message":null}])"},
    {"ErrorWithEmptyMessage", with_body(R"({"data": {"a": 1}, "errors": [{"message": ""}]})"), {}, {},
     R"([{"message":""}])"},
    {"ErrorWithBlankMessage", with_body(R"({"errors": [{"message": " \n"}]})"), {}, {}, R"([{"message":" \n"}])"},
    {"ErrorsNull", with_body(R"({"data": {"a": 1}, "errors": null})"), {}, {}, "null"},
    {"ErrorsEmpty", with_body(R"({"errors": []})"), {}, {}, "[]"},
    {"NoData", with_body(R"({"extensions": {}})"), {}, "{}", ""},
    {"NullData", with_body(R"({"data": null})"), {}, "{}", ""},
    {"Status400WithGraphQLErrorBody", http_reply(400, "Bad Request", R"({"errors": [{"message": "Syntax"}]})"), {}, {},
     "HTTP Error 400: Bad Request"},
    {"Status500", http_reply(500, "Internal Server Error", "oops", "text/plain"), {}, {},
     "HTTP Error 500: Internal Server Error"},
    {"RedirectNotFollowed", "HTTP/1.1 301 Moved Permanently\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", {}, {},
     "HTTP Error 301: Moved Permanently"},
    {"InterimReplyThenFinal",
     "HTTP/1.1 100 Continue\r\n\r\n" + http_reply(503, "Service Unavailable", ""), {}, {},
     "HTTP Error 503: Service Unavailable"},
    {"ByteOrderMark", with_body("\xEF\xBB\xBF{\"data\": {}}"), {}, {}, "", "Byte-Order-Mark"},
    {"JsonArray", with_body(R"([{"data": {}}])"), {}, {}, "", "kein JSON-Objekt"},
    {"InvalidUtf8InString", with_body("{\"data\": {\"t\": \"K\xE4se\"}}"), {}, {}, "", "UTF-8"},
    {"EncodedSurrogate", with_body("{\"data\": {\"t\": \"\xED\xA0\x80\"}}"), {}, {}, "", "UTF-8"},
    {"OverlongEncoding", with_body("{\"data\": {\"t\": \"\xC0\xAF\"}}"), {}, {}, "", "UTF-8"},
    {"BeyondLastCodePoint", with_body("{\"data\": {\"t\": \"\xF4\x90\x80\x80\"}}"), {}, {}, "", "UTF-8"},
    {"InvalidByteOutsideStrings", with_body("{\"data\": \xFF}"), {}, {}, "", "UTF-8"},
    // Where the parser stopped, counted in code points, without its English.
    {"NotJson", with_body("<html>Wartung</html>"), {}, {},
     "Die Antwort des Dienstes ist kein gültiges JSON (Zeile 1, Spalte 1)"},
    {"BadTokenAfterUmlauts", with_body("{\"data\": {\"ä\": \"öü\" x}}"), {}, {},
     "Die Antwort des Dienstes ist kein gültiges JSON (Zeile 1, Spalte 21)"},
    {"BadTokenOnThirdLine", with_body("{\n  \"data\": {},\n  ]"), {}, {},
     "Die Antwort des Dienstes ist kein gültiges JSON (Zeile 3, Spalte 3)"},
    {"CutAfterSecondLine", with_body("{\"data\":\n {\"a\": 1"), {}, {},
     "Die Antwort des Dienstes ist kein gültiges JSON (Zeile 2, Spalte 9)"},
    {"EmptyBody", with_body(""), {}, {}, "Die Antwort des Dienstes ist kein gültiges JSON (Zeile 1, Spalte 1)"},
    // The reply object is the first level.
    {"NestedAsDeepAsAllowed", with_body(R"({"data": )" + arrays(511) + "}"), {}, arrays(511), ""},
    {"NestedOneLevelTooDeep", with_body(R"({"data": )" + arrays(512) + "}"), {}, {}, kTooDeep},
    // Writing out "errors" this deep would overflow the stack.
    {"ErrorsNestedHundredThousandLevels", with_body(R"({"errors": )" + arrays(100000) + "}"), {}, {}, kTooDeep},
    {"ClosedMidReply", with_body(R"({"data": {"long": ")" + std::string(5000, 'a') + R"("}})"), 3000, {}, "", ""},
};

// WithParamInterface adds the parameter without a second testing::Test base, which TestWithParam
// would bring in beside GqlWire.
class GqlReply : public GqlWire, public testing::WithParamInterface<ReplyCase> {};

TEST_P(GqlReply, IsReadOrRefused) {
    const ReplyCase& c = GetParam();
    ServerOptions options;
    options.cut_after = c.cut_after;
    LoopbackServer server(c.reply, tls(options));

    // In the success cases an exception from _gql is not caught here, so gtest reports it as a
    // failure.
    if (c.data) {
        EXPECT_EQ(_gql("query", term("x"), endpoint(server)), json::parse(*c.data));
        return;
    }
    // Only std::runtime_error is accepted. An exception of another type, such as the JSON
    // library's own parse error, leaves the test body and counts as a failure.
    try {
        const json data = _gql("query", term("x"), endpoint(server));
        FAIL() << "no failure, data " << data.dump();
    } catch (const std::runtime_error& e) {
        if (!c.error.empty()) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        if (!c.error_part.empty()) {
            EXPECT_THAT(e.what(), testing::HasSubstr(c.error_part));
        }
        // Applies to every failing case, including those that name no expected text.
        EXPECT_STRNE(e.what(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, GqlReply, testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GqlWire, ErrorStatusFailsWithoutWaitingForTheBody) {
    // A client that read the body would wait here until its time-out.
    ServerOptions options;
    // The first 200 bytes carry the status line, while the announced body of 100,000 bytes stays
    // unfinished on an open connection.
    options.cut_after = 200;
    options.hold_after_cut = true;
    LoopbackServer server(http_reply(404, "Not Found", std::string(100000, 'x')), tls(options));
    // The steady clock is not moved by changes to the system time, which could otherwise distort
    // the measured span.
    const auto start = std::chrono::steady_clock::now();
    try {
        _gql("query", term("x"), endpoint(server));
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "HTTP Error 404: Not Found");
    }
    // The right text alone would not show that the client skipped the body; the time bound does.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The phrase differs from the standard one for 429, so a client that took its text from a built-in
// table of status codes would fail here.
TEST_F(GqlWire, ReasonPhraseComesFromTheStatusLine) {
    LoopbackServer server(http_reply(429, "Slow Down, Please", ""), tls());
    try {
        _gql("query", term("x"), endpoint(server));
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "HTTP Error 429: Slow Down, Please");
    }
}

TEST_F(GqlWire, SearchOverADeeplyNestedReplyFailsWithText) {
    // Two hits whose ids are 100,000 levels deep: telling them apart would recurse.
    const std::string deep_id = arrays(100000);
    LoopbackServer server(
        with_body(R"({"data": {"search": {"items": {"nodes": [{"id": )" + deep_id + R"(}, {"id": )" + deep_id + "}]}}}}"),
        tls());
    const GqlEndpoint target = endpoint(server);
    try {
        // The search gets its transport as a function, so the real _gql can be pointed at the test
        // server. Capturing by reference is fine because target outlives the call.
        catalogue::search_audiothek("krimi", 50, [&](const std::string& q, const ordered_json& v) { return _gql(q, v, target); });
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), kTooDeep);
    }
    // The failure must end the search at the first reply, without a retry or a request for a
    // further page.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(GqlWire, RefusesAReplyAbove64MiBWhileItArrives) {
    // A reply of exactly the limit still reads; one byte more does not, with or
    // without an announced length.
    const std::string head = R"({"data": {"pad": ")", tail = R"("}})";
    // The padding is the limit less the lengths of head and tail, which makes the whole body
    // exactly MAX_REPLY_BYTES long.
    const std::string at_limit = head + std::string(catalogue::MAX_REPLY_BYTES - head.size() - tail.size(), 'x') + tail;
    // A trailing blank is valid after a JSON document, so the size is the only reason left to
    // refuse this body.
    const std::string above = at_limit + " ";
    // Without Content-Length the end of the body shows only when the connection closes, so the
    // limit has to be applied to the bytes as they arrive.
    const std::string unannounced = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
    {
        LoopbackServer server(with_body(at_limit), tls());
        EXPECT_EQ(_gql("query", term("x"), endpoint(server))["pad"].get_ref<const std::string&>().size(),
                  at_limit.size() - head.size() - tail.size());
    }
    for (const std::string& reply : {http_reply(200, "OK", above), unannounced + above}) {
        LoopbackServer server(reply, tls());
        EXPECT_THAT([&] { _gql("query", term("x"), endpoint(server)); },
                    testing::ThrowsMessage<std::runtime_error>(
                        testing::StrEq("Die Antwort des Servers ist größer als 64 MiB und wurde abgebrochen")));
    }
}

// --- Transport failures in German, libcurl's text kept ----------------------

struct FailureCase {
    const char* name;
    std::string reply;                // raw bytes from the server
    std::optional<size_t> cut_after;  // close the connection after this many bytes
    // The table rows are filled by position, with the flags in the order untrusted, refused,
    // reset: `false, true, false` is a refused connection.
    bool untrusted = false;           // the server shows a certificate of the other CA
    bool refused = false;             // nobody listens on the port
    bool reset = false;               // the server resets the connection after the request
    // The text must begin with this sentence, followed by a blank and the library's text in
    // brackets.
    const char* sentence;             // "{server}": the server's host and port
    const char* library_text;         // a part of libcurl's text
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

#ifdef _WIN32
// Schannel's words. A TLS connection that the server closes without
// close_notify reads as a receive failure there, whether or not bytes came.
constexpr const char* kUntrustedText = "CERT_TRUST_IS_PARTIAL_CHAIN";
// EmptyReply and ClosedEarly expect the same sentence here, while the other table tells them
// apart.
const FailureCase kFailureCases[] = {
    {"ConnectionRefused", "", {}, false, true, false, "Der Server \u201E{server}\u201C ist nicht erreichbar",
     "Failed to connect to localhost port"},
    {"ConnectionReset", "", {}, false, false, true, "Der Server hat die Verbindung zurückgesetzt", "Connection was reset"},
    {"EmptyReply", "", {}, false, false, false, "Die Antwort des Servers konnte nicht empfangen werden",
     "Failure when receiving data from the peer"},
    {"ClosedEarly", with_body(std::string(5000, 'a')), 3000, false, false, false,
     "Die Antwort des Servers konnte nicht empfangen werden", "Failure when receiving data from the peer"},
    {"UntrustedCertificate", with_body("{}"), {}, true, false, false, "Dem Zertifikat des Servers wird nicht vertraut",
     kUntrustedText},
};
#else
// Also used by RefusesACertificateFromAnUntrustedCa, so the constant needs a value on both
// platforms.
constexpr const char* kUntrustedText = "certificate";
// In ClosedEarly the headers announce the body's full length, but the server stops after 3000
// bytes. The client can therefore tell a cut reply from a finished one, and the library reports
// the bytes still outstanding.
const FailureCase kFailureCases[] = {
    {"ConnectionRefused", "", {}, false, true, false, "Der Server \u201E{server}\u201C ist nicht erreichbar",
     "Failed to connect to 127.0.0.1 port"},
    {"ConnectionReset", "", {}, false, false, true, "Der Server hat die Verbindung zurückgesetzt", "reset by peer"},
    {"EmptyReply", "", {}, false, false, false, "Der Server hat die Verbindung ohne Antwort geschlossen",
     "Empty reply from server"},
    {"ClosedEarly", with_body(std::string(5000, 'a')), 3000, false, false, false,
     "Der Server hat die Verbindung vorzeitig geschlossen, die Antwort ist unvollständig", "bytes remaining to read"},
    {"UntrustedCertificate", with_body("{}"), {}, true, false, false, "Dem Zertifikat des Servers wird nicht vertraut",
     "SSL certificate problem"},
};
#endif

class GqlTransportFailure : public GqlWire, public testing::WithParamInterface<FailureCase> {};

TEST_P(GqlTransportFailure, SaysWhatHappenedInGermanAndKeepsTheLibraryText) {
    const FailureCase& c = GetParam();
    ServerOptions options;
    options.cut_after = c.cut_after;
    // Chosen here and not through tls(), which would always put in the trusted identity.
    options.tls = c.untrusted ? pki_->untrusted_server() : pki_->server();
    if (c.reset) options.mode = test_support::ServerMode::reset_after_request;
    // Held in an optional so that the refused case can destroy the server before the call while
    // the other cases keep it running.
    std::optional<LoopbackServer> server(std::in_place, c.reply, options);
    // The endpoint, and the host and port below, must be read before the server may be destroyed.
    const GqlEndpoint target = endpoint(*server);
    std::string sentence = c.sentence;
    if (const size_t at = sentence.find("{server}"); at != std::string::npos)
        sentence.replace(at, 8, server->host() + ":" + std::to_string(server->port()));
    // Destroying the server leaves its port without a listener, so connecting to the saved address
    // is refused.
    if (c.refused) server.reset();
    try {
        _gql("query", term("x"), target);
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_THAT(text, testing::StartsWith(sentence + " ("));
        EXPECT_THAT(text, testing::EndsWith(")"));
        EXPECT_THAT(text, testing::HasSubstr(c.library_text));
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, GqlTransportFailure, testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- TLS --------------------------------------------------------------------

TEST_F(GqlWire, RefusesACertificateFromAnUntrustedCa) {
    ServerOptions options;
    options.tls = pki_->untrusted_server();
    LoopbackServer server(http_reply(200, "OK", R"({"data": {}})"), options);
    try {
        _gql("query", term("x"), endpoint(server));
        FAIL() << "untrusted certificate accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr(kUntrustedText));
    }
    // The client did connect, but the handshake failed before it sent its query. Checking both
    // counts rules out a failure that happened before the server was reached.
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(GqlWire, SystemTrustStoreDoesNotKnowTheTestCa) {
    // Under Wine, Schannel accepted this chain from a CA that the system store does not hold.
    if (test_support::under_wine()) GTEST_SKIP() << "Wine's Schannel does not hold the chain against the system store";
    LoopbackServer server(http_reply(200, "OK", R"({"data": {}})"), tls());
    EXPECT_THROW(_gql("query", term("x"), GqlEndpoint{server.url(), ""}), std::runtime_error);
    // This has to stand before the second call, which succeeds and leaves a request on the same
    // server.
    EXPECT_TRUE(server.requests().empty());
    // The same server with the CA handed over answers.
    EXPECT_EQ(_gql("query", term("x"), endpoint(server)), json::object());
}

TEST_F(GqlWire, ConnectionRefusedIsAFailureWithText) {
    int port;
    {
        // The inner block starts a server only to obtain a port number; leaving the block closes
        // the listener again.
        LoopbackServer gone("", tls());
        port = gone.port();
    }
    try {
        // The address is written out because the check below looks for this same text in the
        // message.
        _gql("query", term("x"), GqlEndpoint{"https://127.0.0.1:" + std::to_string(port) + "/graphql", pki_->ca_file()});
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("127.0.0.1"));
    }
}

}  // namespace
