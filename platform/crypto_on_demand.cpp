// libcrypto, opened on the first digest (Linux), as libcurl is on the first
// request: linked, its relocations alone cost about 0.6 MB of the window at
// rest, which hashes nothing. These definitions stand in for the two
// functions sha256.cpp calls.
#include <openssl/evp.h>

#include "platform/library_on_demand.h"

namespace {

struct Library {
    decltype(&::EVP_Digest) EVP_Digest = nullptr;
    decltype(&::EVP_sha256) EVP_sha256 = nullptr;
};

// The opened library, or null; the first caller opens it.
const Library* library() {
    static const Library* const opened = []() -> const Library* {
        static platform::LibraryOnDemand crypto("libcrypto.so.3");
        static Library lib;
        crypto.find(lib.EVP_Digest, "EVP_Digest");
        crypto.find(lib.EVP_sha256, "EVP_sha256");
        return crypto.ok() ? &lib : nullptr;
    }();
    return opened;
}

}  // namespace

extern "C" {

// A digest fails (0) without the library; sha256() reports it.
int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
               ENGINE* impl) {
    const Library* l = library();
    return l ? l->EVP_Digest(data, count, md, size, type, impl) : 0;
}

const EVP_MD* EVP_sha256() {
    const Library* l = library();
    return l ? l->EVP_sha256() : nullptr;
}

}  // extern "C"
