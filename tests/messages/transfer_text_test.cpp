/*
 * Checks the German sentences for failed transfers. libcurl codes and socket faults go through
 * https::transfer_failure into an https::Error, while other errors are built from a filled-in
 * Failure or by the client's own exception classes; messages::transfer_text turns them all into
 * the user's words. messages::failure_text must agree with it for these errors and pass other
 * exceptions through. The last test covers the wording of durations.
 */
#include "messages/transfer_text.h"

#include "platform/curl_errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace {

namespace https = platform::https;
using Kind = https::Failure::Kind;

// The code and the socket fault choose the sentence together. CURLE_COULDNT_CONNECT reads in three
// ways, as the fault is unreachable, refused or other, while a reset gives the same sentence under
// CURLE_RECV_ERROR and CURLE_SSL_CONNECT_ERROR. A code without a sentence of its own, such as
// CURLE_UNSUPPORTED_PROTOCOL, gets the general one, and the library's text follows in parentheses.
TEST(TransportFailureText, NamesTheCaseAUserMeetsAndKeepsTheLibraryText) {
    using https::SocketFault;
    const struct {
        CURLcode code;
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
    // The row with an empty library text expects libcurl's own wording for CURLE_GOT_NOTHING, so
    // it depends on the libcurl in use.
    for (const auto& c : cases)
        EXPECT_EQ(messages::transfer_text(https::Error(https::transfer_failure(c.code, c.fault, c.library_text))),
                  c.expected);
}

// Each kind the client tells, with its facts, in the words the user reads;
// what() keeps no German.
TEST(TransportFailureText, EveryKindInTheUsersWords) {
    // Library text, address and proxy are filled in for every kind, so a sentence that showed a
    // fact not belonging to its kind would fail its row: the plain server_unreachable row, for
    // example, must not mention the proxy.
    const auto failure = [](Kind kind) {
        https::Failure f;
        f.kind = kind;
        f.library = "Failed to connect to 127.0.0.1 port 9";
        f.address = "api.ardaudiothek.de";
        f.proxy = "proxy.corp:3128";
        return f;
    };
    https::Failure stalled = failure(Kind::stalled);
    // Not a whole number of seconds, so the sentence needs the decimal comma: 1500 ms reads "1,5
    // Sekunden".
    stalled.timeout = std::chrono::milliseconds(1500);
    https::Failure too_large = failure(Kind::too_large);
    // 64 << 20 is 67108864 bytes, which the sentence gives as "64 MiB".
    too_large.limit = std::uint64_t{64} << 20;
    https::Failure redirect = failure(Kind::redirect_refused);
    redirect.address = "http://example.org/ffmpeg.zip";
    https::Failure bad = failure(Kind::bad_address);
    bad.address = "nicht da";
    https::Failure behind = failure(Kind::server_unreachable);
    // With a status from the proxy, the parentheses name the proxy and HTTP 502 instead of the
    // library's text.
    behind.proxy_status = 502;
    https::Failure unknown_proxy = failure(Kind::proxy_unreachable);
    // Without a known proxy the sentence falls back to "Der Proxy auf dem Weg" and leaves out the
    // quoted name.
    unknown_proxy.proxy.reset();
    // The member is a plain https::Error, so a row built as Aborted, BodyTooLarge or ProxyRefused
    // loses that type when it is copied in. The sentence can therefore rest only on what the base
    // class carries. Two rows reach the size limit by different ways, through BodyTooLarge and
    // through a bare Failure, and must read the same.
    const struct {
        https::Error error;
        std::string text;
    } cases[] = {
        {https::Error("Übertragung unvollständig"), "Übertragung unvollständig"},
        {https::Error(stalled), "Zeitüberschreitung: 1,5 Sekunden ohne Antwort des Servers"},
        {https::Aborted(), "Übertragung abgebrochen"},
        {https::BodyTooLarge(std::uint64_t{64} << 20), "Die Antwort des Servers ist größer als 64 MiB und wurde abgebrochen"},
        {https::Error(too_large), "Die Antwort des Servers ist größer als 64 MiB und wurde abgebrochen"},
        {https::Error(bad), "Ungültige Adresse: nicht da"},
        {https::Error(failure(Kind::no_library)), "libcurl konnte nicht initialisiert werden"},
        {https::RedirectRefused("http://example.org/ffmpeg.zip"),
         "Die Weiterleitung nach \u201Ehttp://example.org/ffmpeg.zip\u201C wurde abgelehnt: erlaubt sind nur https-Adressen"},
        {https::ProxyRefused(https::ProxyRefused::Why::refused, "proxy.corp:3128", 403),
         "Der Proxy \u201Eproxy.corp:3128\u201C hat die Verbindung zum Server abgelehnt (HTTP 403)"},
        {https::ProxyRefused(https::ProxyRefused::Why::sign_in, "proxy.corp:3128", 407),
         "Der Proxy \u201Eproxy.corp:3128\u201C verlangt eine Anmeldung, die Sendefang nicht geben konnte (HTTP 407)"},
        {https::ProxyRefused(https::ProxyRefused::Why::credentials, "proxy.corp:3128", 407),
         "Der Proxy \u201Eproxy.corp:3128\u201C hat den Namen oder das Passwort aus der Einstellung abgelehnt (HTTP 407)"},
        {https::ProxyRefused(https::ProxyRefused::Why::sign_in, std::nullopt, 407),
         "Der Proxy auf dem Weg verlangt eine Anmeldung, die Sendefang nicht geben konnte (HTTP 407)"},
        {https::Unreachable(failure(Kind::proxy_unreachable)),
         "Der Proxy \u201Eproxy.corp:3128\u201C ist nicht erreichbar (Failed to connect to 127.0.0.1 port 9)"},
        {https::Unreachable(unknown_proxy),
         "Der Proxy auf dem Weg ist nicht erreichbar (Failed to connect to 127.0.0.1 port 9)"},
        {https::Unreachable(failure(Kind::server_unreachable)),
         "Der Server \u201Eapi.ardaudiothek.de\u201C ist nicht erreichbar (Failed to connect to 127.0.0.1 port 9)"},
        {https::Unreachable(behind),
         "Der Server \u201Eapi.ardaudiothek.de\u201C ist nicht erreichbar (der Proxy \u201Eproxy.corp:3128\u201C meldet HTTP 502)"},
        {https::HttpStatusError(404, "Not Found"), "HTTP Error 404: Not Found"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(messages::transfer_text(c.error), c.text);
        // The general function has to recognise a transfer error and give the same sentence, not
        // what().
        EXPECT_EQ(messages::failure_text(c.error), c.text);
        const std::string what = c.error.what();
        // An error made from words alone keeps them in what(), German or not, as "Übertragung
        // unvollständig" does, so it is left out here.
        if (c.error.failure().kind != Kind::words) {
            // In UTF-8, 0xC3 is the first byte of the umlauts and 0xE2 that of the quotation marks
            // „ and “, so finding either shows that a German sentence got into what().
            EXPECT_EQ(what.find_first_of("\xC3\xE2"), std::string::npos) << "German in what(): " << what;
        }
    }
    // Any other failure keeps its own words.
    EXPECT_EQ(messages::failure_text(std::runtime_error("Prüfsumme falsch")), "Prüfsumme falsch");
}

// Thousandths follow a decimal comma and lose their zeros at the end, and a whole number shows no
// comma at all.
TEST(SecondsText, ReadsAsGerman) {
    using std::chrono::milliseconds;
    EXPECT_EQ(messages::seconds_text(milliseconds(30000)), "30 Sekunden");
    // The singular is for exactly one second; 1,5 and 0,25 take the plural.
    EXPECT_EQ(messages::seconds_text(milliseconds(1000)), "1 Sekunde");
    EXPECT_EQ(messages::seconds_text(milliseconds(1500)), "1,5 Sekunden");
    EXPECT_EQ(messages::seconds_text(milliseconds(250)), "0,25 Sekunden");
    // The zero in front has to stay: 20 ms is 020 thousandths, which shortens to "0,02", whereas
    // dropping that zero would give "0,2", ten times as long.
    EXPECT_EQ(messages::seconds_text(milliseconds(20)), "0,02 Sekunden");
}

}  // namespace
