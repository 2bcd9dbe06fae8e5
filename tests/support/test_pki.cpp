/*
 * Makes throwaway certificates with OpenSSL and writes them as PEM files. The constructor builds
 * two unrelated pairs, each a self-signed CA and a server certificate signed by it, and keeps the
 * file paths in its members. Within a pair the CA comes first, because the server's certificate
 * takes its issuer name, key identifier and signature from it. The OpenSSL objects are held by
 * unique_ptr, so they are freed when a failed require() throws halfway.
 */
#include "tests/support/loopback_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace test_support {

namespace {

// One deleter for the four OpenSSL types; the pointer's type picks the overload.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key make_key() {
#ifdef _WIN32
    // Wine's crypt32 refuses some valid ECDSA signatures in a chain, now and
    // then; an RSA signature is always the same length.
    Key key(EVP_RSA_gen(2048));
#else
    Key key(EVP_EC_gen("P-256"));
#endif
    // Both generators return null on failure, so one check serves either branch.
    require(key != nullptr, "key generation");
    return key;
}

// The context hands OpenSSL the subject and issuer certificates from which values such as "hash"
// and "keyid:always" are computed. X509_add_ext stores a copy, so `ext` still frees its own. On
// failure the extension's value serves as the error text.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    require(ext && X509_add_ext(cert, ext.get(), -1) == 1, value);
}

// Signed by `issuer` with `issuer_key`; self-signed when issuer is null.
Cert make_cert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
    Cert cert(X509_new());
    require(cert != nullptr, "X509_new");
    X509* c = cert.get();
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // Valid from an hour ago, which tolerates a clock that runs slightly behind, until 30 days
    // from now (30 * 24 * 3600 = 2592000 seconds).
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 30L * 24 * 3600);
    X509_set_pubkey(c, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // A self-signed certificate is its own issuer, so its subject must be filled in before the
    // name is copied from it.
    X509* signer = issuer ? issuer : c;
    X509_set_issuer_name(c, X509_get_subject_name(signer));
    // "hash" is taken from the public key, which must be set by now. A server certificate's
    // "keyid:always" then needs this identifier in its issuer, so the CA gets one too.
    add_extension(c, signer, NID_subject_key_identifier, "hash");
    if (ca) {
        add_extension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(c, signer, NID_authority_key_identifier, "keyid:always");
        add_extension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(c, signer, NID_key_usage, "critical,digitalSignature");
        add_extension(c, signer, NID_ext_key_usage, "serverAuth");
        add_extension(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Signing comes last because the signature covers all the fields above. X509_sign returns the
    // signature's length, hence the test for more than zero.
    require(X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

void write_cert(const std::string& path, X509* cert) {
    std::unique_ptr<BIO, Free> bio(BIO_new_file(path.c_str(), "w"));
    require(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
}

void write_key(const std::string& path, EVP_PKEY* key) {
    std::unique_ptr<BIO, Free> bio(BIO_new_file(path.c_str(), "w"));
    // Without a cipher the key is written unencrypted, so a server can load it without a
    // passphrase.
    require(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
}

// A CA and a server identity it signed, written as <prefix>-ca.pem,
// <prefix>-server.pem and <prefix>-server.key.
void make_pair(const std::string& dir, const std::string& prefix, const char* ca_name, std::string& ca_file,
               TlsIdentity& server) {
    // The CA's key lives only in this function and is not written out. Serials 1 and 2 keep the
    // two certificates of one issuer distinct.
    Key ca_key = make_key();
    Cert ca = make_cert(ca_name, ca_key.get(), nullptr, nullptr, true, 1);
    Key server_key = make_key();
    Cert cert = make_cert("127.0.0.1", server_key.get(), ca.get(), ca_key.get(), false, 2);

    ca_file = dir + "/" + prefix + "-ca.pem";
    server.cert_file = dir + "/" + prefix + "-server.pem";
    server.key_file = dir + "/" + prefix + "-server.key";
    write_cert(ca_file, ca.get());
    write_cert(server.cert_file, cert.get());
    write_key(server.key_file, server_key.get());
}

}  // namespace

TestPki::TestPki() {
    const std::string dir = dir_.path.string();
    // The prefix keeps the pairs apart in one folder: "trusted" gives trusted-ca.pem. A client
    // that trusts only ca_file_ refuses untrusted_server_, since another CA signed it.
    make_pair(dir, "trusted", "Sendefang Test CA", ca_file_, server_);
    make_pair(dir, "untrusted", "Sendefang Untrusted CA", untrusted_ca_file_, untrusted_server_);
}

}  // namespace test_support
