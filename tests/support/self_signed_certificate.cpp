/*
 * Builds a key and an X.509 certificate in memory with OpenSSL and returns both as PEM text. Each
 * OpenSSL object sits in a unique_ptr, so a throw from check at any step frees what was made so
 * far. The order matters: the public key goes in before the extensions computed from it, and the
 * signature comes last because it covers everything else.
 */
#include "support/self_signed_certificate.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace cloudapi::testing {

namespace {

// The free function is a template argument, so the deleter has no state and the pointers below are
// built from the raw pointer alone.
template <auto Free>
struct Freer {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION_free>>;

// ERR_get_error takes the oldest entry off this thread's OpenSSL error queue, so the text names
// the first failure recorded there.
void check(bool ok, const char* what) {
    if (ok) return;
    char detail[256] = "";
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    throw std::runtime_error(std::string("self-signed certificate: ") + what + ": " + detail);
}

void add_extension(X509* cert, X509V3_CTX& ctx, int nid, const char* value) {
    ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so `ext` still frees its own object; -1 appends, keeping the
    // order of the calls.
    check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

template <class Write>
std::string to_pem(Write write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr, "memory buffer");
    check(write(bio.get()) == 1, "PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO and go with it on return, hence the copy.
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

SelfSignedCertificate make_self_signed_certificate() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");

    CertPtr cert(X509_new());
    check(cert != nullptr, "certificate");
    check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
    std::uint64_t serial = 0;
    check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "serial");
    // The shift clears the top bit, so the serial stays below 2^63 and needs at most eight bytes
    // as a positive DER integer.
    check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1) == 1, "serial");
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600) != nullptr, "not after");
    check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");

    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                     0) == 1,
          "subject");
    // Issuer and subject are the same name, as a self-signed certificate needs.
    check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    add_extension(cert.get(), ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), ctx, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), ctx, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert.get(), ctx, NID_subject_key_identifier, "hash");
    // The authority key id is read from the issuer certificate, here this same one, so the subject
    // key id must already be added.
    add_extension(cert.get(), ctx, NID_authority_key_identifier, "keyid:always");
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

    return {
        to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); }),
        to_pem([&](BIO* bio) {
            return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        }),
    };
}

}  // namespace cloudapi::testing
