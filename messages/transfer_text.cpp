/*
 * Turns a failed request into a German sentence. failure_text tells by the exception's runtime
 * type whether it came from the HTTPS client and hands such errors to transfer_text, which chooses
 * by the failure's kind. For a broken transfer that in turn asks transfer_sentence for the closer
 * cause, and limits are worded by size_text and seconds_text. No state is kept between calls.
 */
#include "messages/transfer_text.h"

namespace messages {

namespace https = platform::https;

// The socket fault only refines connecting, sending, receiving and the secure handshake; for the
// other faults it is ignored.
std::string transfer_sentence(https::TransferFault fault, https::SocketFault socket) {
    using F = https::TransferFault;
    using S = https::SocketFault;
    switch (fault) {
        case F::resolve_host: return "Der Name des Servers konnte nicht aufgelöst werden";
        case F::resolve_proxy: return "Der Name des Proxy-Servers konnte nicht aufgelöst werden";
        case F::connect:
            if (socket == S::refused) return "Der Server hat die Verbindung abgelehnt";
            if (socket == S::unreachable) return "Keine Verbindung: das Netzwerk oder der Server ist nicht erreichbar";
            return "Keine Verbindung zum Server möglich";
        // A reset can strike in any of these three phases and says more than the phase does, so it
        // is tested first. Receiving with a reset yields the reset sentence; receiving with
        // another socket fault yields the one about the answer.
        case F::send:
        case F::receive:
        case F::secure_connect:
            if (socket == S::reset) return "Der Server hat die Verbindung zurückgesetzt";
            if (fault == F::send) return "Die Anfrage konnte nicht gesendet werden";
            if (fault == F::receive) return "Die Antwort des Servers konnte nicht empfangen werden";
            return "Die sichere Verbindung zum Server konnte nicht aufgebaut werden";
        case F::cut_short: return "Der Server hat die Verbindung vorzeitig geschlossen, die Antwort ist unvollständig";
        case F::no_reply: return "Der Server hat die Verbindung ohne Antwort geschlossen";
        case F::untrusted: return "Dem Zertifikat des Servers wird nicht vertraut";
        case F::ca_file: return "Die Zertifikate zur Prüfung des Servers konnten nicht gelesen werden";
        case F::too_many_redirects: return "Zu viele Weiterleitungen";
        case F::timed_out: return "Zeitüberschreitung: der Server hat nicht rechtzeitig geantwortet";
        case F::other: break;
    }
    // Outside the switch, so it serves `other` as well as a value without a case.
    return "Die Verbindung zum Server ist fehlgeschlagen";
}

namespace {

std::string quoted(const std::string& address) { return "\u201E" + address + "\u201C"; }

// "der Proxy" in a text, by its address when it is known.
std::string proxy_name(const https::Failure& f) { return f.proxy ? quoted(*f.proxy) : "auf dem Weg"; }

}  // namespace

std::string transfer_text(const https::Error& error) {
    using Kind = https::Failure::Kind;
    const https::Failure& f = error.failure();
    // Both pieces are built before the kind is known, so they must work without a proxy too: the
    // name then becomes "Der Proxy auf dem Weg", and a status of 0 does no harm because only the
    // kinds with a proxy's answer append it.
    const std::string proxy = "Der Proxy " + proxy_name(f);
    const std::string status = " (HTTP " + std::to_string(f.proxy_status) + ")";
    switch (f.kind) {
        // For these kinds the exception's own text is the message.
        case Kind::words:
        case Kind::http_status: return error.what();
        case Kind::transfer: return transfer_sentence(f.transfer, f.socket) + " (" + f.library + ")";
        case Kind::stalled: return "Zeitüberschreitung: " + seconds_text(f.timeout) + " ohne Antwort des Servers";
        case Kind::aborted: return "Übertragung abgebrochen";
        case Kind::too_large:
            return "Die Antwort des Servers ist größer als " + size_text(f.limit) + " und wurde abgebrochen";
        case Kind::bad_address: return "Ungültige Adresse: " + f.address;
        case Kind::no_library: return "libcurl konnte nicht initialisiert werden";
        case Kind::redirect_refused:
            return "Die Weiterleitung nach " + quoted(f.address) + " wurde abgelehnt: erlaubt sind nur https-Adressen";
        case Kind::proxy_refused: return proxy + " hat die Verbindung zum Server abgelehnt" + status;
        case Kind::proxy_sign_in: return proxy + " verlangt eine Anmeldung, die Sendefang nicht geben konnte" + status;
        case Kind::proxy_credentials:
            return proxy + " hat den Namen oder das Passwort aus der Einstellung abgelehnt" + status;
        case Kind::proxy_unreachable: return proxy + " ist nicht erreichbar (" + f.library + ")";
        case Kind::server_unreachable:
            // A status other than 0, say 502, is the proxy's report about the server, so the text
            // names both. With 0 there is only libcurl's text to show.
            if (f.proxy_status != 0)
                return "Der Server " + quoted(f.address) + " ist nicht erreichbar (der Proxy " + proxy_name(f) +
                       " meldet HTTP " + std::to_string(f.proxy_status) + ")";
            return "Der Server " + quoted(f.address) + " ist nicht erreichbar (" + f.library + ")";
    }
    return error.what();
}

std::string failure_text(const std::exception& error) {
    // Casting the pointer gives null for another type instead of throwing. It needs the original
    // object, so callers should catch by reference.
    if (const auto* failed = dynamic_cast<const https::Error*>(&error)) return transfer_text(*failed);
    return error.what();
}

std::string size_text(std::uint64_t bytes) {
    static constexpr const char* units[] = {"Bytes", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // Divides only while nothing is lost: 67108864 becomes "64 MiB" in two steps, but 1536 stays
    // "1536 Bytes". The lower bound keeps 0 from being divided on and on up to "0 TiB", and the
    // unit limit keeps the index inside the table.
    while (unit < 4 && bytes >= 1024 && bytes % 1024 == 0) {
        bytes /= 1024;
        ++unit;
    }
    return std::to_string(bytes) + " " + units[unit];
}

std::string seconds_text(std::chrono::milliseconds duration) {
    const long long ms = duration.count();
    // Only exactly one second takes the singular; 1500 ms reads "1,5 Sekunden".
    if (ms == 1000) return "1 Sekunde";
    std::string text = std::to_string(ms / 1000);
    if (const long long rest = ms % 1000; rest != 0) {
        // Adding 1000 and cutting the leading 1 keeps the zeros in front: 50 becomes "1050", then
        // "050", and without its trailing zero "05", so the text reads "0,05". A positive rest has
        // a digit other than 0, which ends the trimming loop.
        std::string fraction = std::to_string(1000 + rest).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "," + fraction;
    }
    return text + " Sekunden";
}

}  // namespace messages
