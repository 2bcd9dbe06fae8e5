#pragma once

// What https_client.cpp and https_client_failure.cpp share: the failures a
// finished transfer is read into.

#include "platform/https_client.h"

#include <curl/curl.h>

#include <optional>
#include <string>

namespace platform::https::detail {

// "host" or "host:port" as the Host field carries it (the port only when it
// is not the scheme's default). Throws Error (bad_address).
std::string host_field(const std::string& url);

// The failure of a transfer that libcurl ended with `rc`: the proxy's refusal
// of the tunnel, a server or proxy that cannot be reached, or any other.
// `set_proxy`: what CURLOPT_PROXY was given.
[[noreturn]] void throw_transfer_failure(CURL* c, CURLcode rc, const char* errbuf, long last_status,
                                         const std::string& url, const std::optional<std::string>& set_proxy);

// A final status outside 200..299; a 407 to a plain http request is the
// proxy's, when one was used.
[[noreturn]] void throw_status(CURL* c, long status, std::string reason, ReplyStart start, const std::string& url,
                               const std::optional<std::string>& set_proxy);

}  // namespace platform::https::detail
