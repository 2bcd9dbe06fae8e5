#pragma once

// The German words for a failed request (platform::https::Error): a sentence
// for its kind, with what the client knows of it (which proxy, which
// server) and libcurl's own text in parentheses, so nothing is lost for a
// bug report.

#include "platform/https_client.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

namespace messages {

// "Der Server hat die Verbindung zurückgesetzt (Recv failure: …)",
// "Der Proxy „proxy:3128“ ist nicht erreichbar (…)".
std::string transfer_text(const platform::https::Error& error);

// transfer_text() for a failed request, what() for any other failure.
std::string failure_text(const std::exception& error);

// The sentence for how libcurl ended a transfer, without libcurl's text.
std::string transfer_sentence(platform::https::TransferFault fault, platform::https::SocketFault socket);

// "64 MiB", "1 GiB": a limit as the user reads it.
std::string size_text(std::uint64_t bytes);

// "30 Sekunden", "1 Sekunde", "0,25 Sekunden".
std::string seconds_text(std::chrono::milliseconds duration);

}  // namespace messages
