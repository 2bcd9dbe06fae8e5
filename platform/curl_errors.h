#pragma once

// German texts for failed transfers. libcurl's own text follows in
// parentheses, so nothing is lost for a bug report.

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace platform::https {

// What the socket layer reported, told apart where the user can act on it.
enum class SocketFault { other, refused, reset, unreachable };

// `os_error` as CURLINFO_OS_ERRNO gives it: errno, or a WSA code on Windows.
SocketFault socket_fault(long os_error, bool windows);

// The fault behind the handle's last failure (CURLINFO_OS_ERRNO).
SocketFault socket_fault_of(CURL* handle);

// Whether the failure would come again on the next attempt: the peer's
// certificate, the client's own CA file, an address it does not fetch.
bool lasting_failure(CURLcode code);

// "Der Server hat die Verbindung zurückgesetzt (Recv failure: …)".
// An empty `library_text` is replaced by libcurl's text for `code`. A server
// or proxy out of reach, and a proxy's refusal, the client tells itself by
// address (https::Unreachable, https::ProxyRefused).
std::string failure_text(CURLcode code, SocketFault fault, std::string_view library_text);

}  // namespace platform::https
