#pragma once

// libcurl's codes read as the client's kinds of failure (https_client.h);
// libcurl's own words go with them, so nothing is lost for a bug report.

#include "platform/https_client.h"

#include <curl/curl.h>

#include <string_view>

namespace platform::https {

// `os_error` as CURLINFO_OS_ERRNO gives it: errno, or a WSA code on Windows.
SocketFault socket_fault(long os_error, bool windows);

// The fault behind the handle's last failure (CURLINFO_OS_ERRNO).
SocketFault socket_fault_of(CURL* handle);

// Whether the failure would come again on the next attempt: the peer's
// certificate, the client's own CA file, an address it does not fetch.
bool lasting_failure(CURLcode code);

TransferFault transfer_fault(CURLcode code);

// A transfer that libcurl ended with `code`: its kind, the socket's fault and
// libcurl's words (`library_text`, or its text for the code when that is empty).
Failure transfer_failure(CURLcode code, SocketFault fault, std::string_view library_text);

}  // namespace platform::https
