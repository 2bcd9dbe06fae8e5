/*
 * Sorts libcurl's result codes and socket error numbers into the client's own kinds of failure.
 * transfer_failure packs a result code, a socket fault and a text into one Failure; the fault can
 * come from socket_fault_of, which asks the handle for its last system error. lasting_failure
 * judges the same code separately, and nothing here keeps state between calls.
 */
#include "platform/curl_errors.h"

#include <cerrno>

namespace platform::https {

// The platform is an argument, not an #ifdef, so both tables are compiled everywhere. With windows
// true, 10061 gives refused; with it false, the number is compared with errno's constants instead.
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
    // A handle that recorded no system error leaves os_error at 0, which matches no case and comes
    // out as other.
    if (curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_error) != CURLE_OK) return SocketFault::other;
#ifdef _WIN32
    return socket_fault(os_error, true);
#else
    return socket_fault(os_error, false);
#endif
}

TransferFault transfer_fault(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST: return TransferFault::resolve_host;
        case CURLE_COULDNT_RESOLVE_PROXY: return TransferFault::resolve_proxy;
        case CURLE_COULDNT_CONNECT: return TransferFault::connect;
        case CURLE_SEND_ERROR: return TransferFault::send;
        case CURLE_RECV_ERROR: return TransferFault::receive;
        case CURLE_SSL_CONNECT_ERROR: return TransferFault::secure_connect;
        case CURLE_PARTIAL_FILE: return TransferFault::cut_short;
        case CURLE_GOT_NOTHING: return TransferFault::no_reply;
        case CURLE_PEER_FAILED_VERIFICATION: return TransferFault::untrusted;
        case CURLE_SSL_CACERT_BADFILE: return TransferFault::ca_file;
        case CURLE_TOO_MANY_REDIRECTS: return TransferFault::too_many_redirects;
        case CURLE_OPERATION_TIMEDOUT: return TransferFault::timed_out;
        default: return TransferFault::other;
    }
}

// This list is apart from transfer_fault's: CURLE_SSL_CERTPROBLEM is lasting, though its kind
// there is other. A code not listed, such as CURLE_OPERATION_TIMEDOUT, counts as one that may
// pass.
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

Failure transfer_failure(CURLcode code, SocketFault fault, std::string_view library_text) {
    Failure failure;
    failure.kind = Failure::Kind::transfer;
    failure.transfer = transfer_fault(code);
    failure.socket = fault;
    // On Linux, when libcurl could not be opened, curl_easy_strerror returns the reason whatever
    // the code, so an empty library_text lets that reason through.
    failure.library = library_text.empty() ? std::string(curl_easy_strerror(code)) : std::string(library_text);
    return failure;
}

}  // namespace platform::https
