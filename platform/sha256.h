#pragma once

// SHA-256 digests (OpenSSL; on Windows the system's CNG).

#include <array>
#include <string>
#include <string_view>

namespace platform {

using Sha256Digest = std::array<unsigned char, 32>;

// Throws std::runtime_error when the crypto library fails.
Sha256Digest sha256(std::string_view data);

// 64 lower-case hexadecimal digits.
std::string to_hex(const Sha256Digest& digest);

// True when `expected_hex` is exactly 64 hexadecimal digits (either case)
// naming `digest`. Anything else, the empty text included, is a mismatch.
bool digest_equals_hex(const Sha256Digest& digest, std::string_view expected_hex);

}  // namespace platform
