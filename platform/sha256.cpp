/*
 * Hashes a block of memory with the platform's crypto library and compares digests with
 * hexadecimal text. One of two sha256() bodies is compiled, CNG on Windows and OpenSSL's EVP
 * interface elsewhere, and both report failure as std::runtime_error. digest_equals_hex() compares
 * against the output of to_hex(), so the two must keep the same digit order and letter case.
 */
#include "platform/sha256.h"

#include <algorithm>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace platform {

#ifdef _WIN32

namespace {

// An NTSTATUS is negative for warnings and errors; zero and positive values count as success.
void check(NTSTATUS status, const char* what) {
    if (status < 0) throw std::runtime_error(std::string("SHA-256: ") + what + " failed");
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    check(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0), "BCryptOpenAlgorithmProvider");
    BCRYPT_HASH_HANDLE hash = nullptr;
    Sha256Digest digest{};
    // From here on a failure stays in `status` instead of throwing, so that both handles are
    // released before the last check() throws.
    NTSTATUS status = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
    // BCryptHashData takes a ULONG length: feed large inputs in pieces.
    constexpr size_t CHUNK = 1u << 30;
    // 2.5 GiB goes in as 1, 1 and 0.5 GiB. Empty data skips the loop, and finishing then gives the
    // digest of the empty message.
    for (size_t offset = 0; status >= 0 && offset < data.size(); offset += CHUNK) {
        const size_t n = std::min(CHUNK, data.size() - offset);
        status = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + offset)),
                                static_cast<ULONG>(n), 0);
    }
    if (status >= 0) status = BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    if (hash) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    check(status, "hashing");
    return digest;
}

#else

Sha256Digest sha256(std::string_view data) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256: EVP_Digest failed");
    }
    return digest;
}

#endif

std::string to_hex(const Sha256Digest& digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (unsigned char byte : digest) {
        // High half first: 0xA7 becomes "a7".
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0x0F];
    }
    return out;
}

bool digest_equals_hex(const Sha256Digest& digest, std::string_view expected_hex) {
    // Also keeps expected_hex[i] in range below, where i runs to 63.
    if (expected_hex.size() != digest.size() * 2) return false;
    const std::string actual = to_hex(digest);
    bool equal = true;
    for (size_t i = 0; i < actual.size(); ++i) {
        char c = expected_hex[i];
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        const bool hex_digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!hex_digit || c != actual[i]) equal = false;
    }
    return equal;
}

}  // namespace platform
