#include "platform/curl_errors.h"

#include <cerrno>

namespace platform::https {

SocketFault socket_fault(long os_error, bool windows) {
    if (windows) {
        // Winsock's own numbers (WSAECONNREFUSED and kin).
        switch (os_error) {
            case 10061: return SocketFault::refused;
            case 10054:
            case 10053: return SocketFault::reset;
            case 10050:
            case 10051:
            case 10065: return SocketFault::unreachable;
            default: return SocketFault::other;
        }
    }
    switch (os_error) {
        case ECONNREFUSED: return SocketFault::refused;
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE: return SocketFault::reset;
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTUNREACH: return SocketFault::unreachable;
        default: return SocketFault::other;
    }
}

SocketFault socket_fault_of(CURL* handle) {
    long os_error = 0;
    if (curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_error) != CURLE_OK) return SocketFault::other;
#ifdef _WIN32
    return socket_fault(os_error, true);
#else
    return socket_fault(os_error, false);
#endif
}

namespace {

const char* sentence(CURLcode code, SocketFault fault) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "Der Name des Servers konnte nicht aufgelöst werden";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "Der Name des Proxy-Servers konnte nicht aufgelöst werden";
        case CURLE_COULDNT_CONNECT:
            if (fault == SocketFault::refused) return "Der Server hat die Verbindung abgelehnt";
            if (fault == SocketFault::unreachable) return "Keine Verbindung: das Netzwerk oder der Server ist nicht erreichbar";
            return "Keine Verbindung zum Server möglich";
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_SSL_CONNECT_ERROR:
            if (fault == SocketFault::reset) return "Der Server hat die Verbindung zurückgesetzt";
            if (code == CURLE_SEND_ERROR) return "Die Anfrage konnte nicht gesendet werden";
            if (code == CURLE_RECV_ERROR) return "Die Antwort des Servers konnte nicht empfangen werden";
            return "Die sichere Verbindung zum Server konnte nicht aufgebaut werden";
        case CURLE_PARTIAL_FILE:
            return "Der Server hat die Verbindung vorzeitig geschlossen, die Antwort ist unvollständig";
        case CURLE_GOT_NOTHING:
            return "Der Server hat die Verbindung ohne Antwort geschlossen";
        case CURLE_PEER_FAILED_VERIFICATION:
            return "Dem Zertifikat des Servers wird nicht vertraut";
        case CURLE_SSL_CACERT_BADFILE:
            return "Die Zertifikate zur Prüfung des Servers konnten nicht gelesen werden";
        case CURLE_TOO_MANY_REDIRECTS:
            return "Zu viele Weiterleitungen";
        case CURLE_OPERATION_TIMEDOUT:
            return "Zeitüberschreitung: der Server hat nicht rechtzeitig geantwortet";
        default:
            return "Die Verbindung zum Server ist fehlgeschlagen";
    }
}

}  // namespace

bool lasting_failure(CURLcode code) {
    switch (code) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_TOO_MANY_REDIRECTS:
            return true;
        default:
            return false;
    }
}

std::string failure_text(CURLcode code, SocketFault fault, std::string_view library_text) {
    std::string out = sentence(code, fault);
    out += " (";
    out += library_text.empty() ? std::string_view(curl_easy_strerror(code)) : library_text;
    out += ')';
    return out;
}

}  // namespace platform::https
