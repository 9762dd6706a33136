// The replies of the 115 web request cipher, under constants made for this
// target (the service's own are not in the build). The input's first byte
// picks the form, the rest is what the fuzzer controls:
//   even: the RSA form. The rest, cut into pieces of the modulus' size
//         (each kept below the modulus), is what the service's private key
//         turns into the reply pieces, so the reader's public-key step
//         gives back exactly the fuzzer's bytes to unscramble.
//   odd:  the ec form. The rest, zero-padded to whole AES blocks, is
//         enciphered with the ec key so that the reader deciphers the
//         fuzzer's bytes as its LZ4 blocks.
// The rest is also read as it stands, as an RSA-form reply text and as an
// ec reply.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "crypt/password_cipher.hpp"
#include "storages/api115/cipher.hpp"

namespace {

using cloudapi::storages::api115::ByteVector;
using cloudapi::storages::api115::Cloud115Cipher;

constexpr std::string_view kRequestKey = "FuzzRequestKey16";
constexpr std::size_t kModulusBytes = 128;
constexpr std::size_t kEcTrailer = 12;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

ByteVector pattern(std::size_t size, std::uint8_t step) {
    ByteVector bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * step + 3);
    return bytes;
}

struct Constants {
    std::unique_ptr<EVP_PKEY, PkeyFree> private_key;
    Cloud115Cipher cipher;
};

const Constants& constants() {
    static const Constants made = [] {
        Constants out;
        out.private_key.reset(EVP_RSA_gen(kModulusBytes * 8));
        if (!out.private_key) std::abort();
        unsigned char* der = nullptr;
        const int length = i2d_PUBKEY(out.private_key.get(), &der);
        if (length <= 0) std::abort();
        out.cipher.public_key.assign(der, der + length);
        OPENSSL_free(der);
        out.cipher.derivation_table = pattern(144, 13);
        out.cipher.xor_key = pattern(12, 29);
        out.cipher.ec_key = pattern(16, 41);
        out.cipher.ec_iv = pattern(16, 7);
        return out;
    }();
    return made;
}

// The reply pieces whose public-key step yields `plain`.
std::string rsa_reply(std::span<const std::uint8_t> plain) {
    const Constants& made = constants();
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(made.private_key.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) {
        std::abort();
    }
    ByteVector reply;
    for (std::size_t at = 0; at < plain.size(); at += kModulusBytes) {
        const std::size_t length = std::min(kModulusBytes, plain.size() - at);
        ByteVector piece(kModulusBytes - length, 0);
        piece.insert(piece.end(), plain.begin() + at, plain.begin() + at + length);
        piece[0] &= 0x7F;  // below the modulus, whose top bit is set
        ByteVector out(kModulusBytes);
        std::size_t written = out.size();
        if (EVP_PKEY_decrypt(ctx.get(), out.data(), &written, piece.data(), piece.size()) != 1) std::abort();
        out.resize(written);
        reply.insert(reply.end(), out.begin(), out.end());
    }
    return cloudapi::crypt::base64_encode(reply);
}

// The ec reply that deciphers to `plain` padded with zeros.
ByteVector ec_reply(std::span<const std::uint8_t> plain) {
    const Cloud115Cipher& cipher = constants().cipher;
    ByteVector padded(plain.begin(), plain.end());
    padded.resize((padded.size() + 15) / 16 * 16, 0);
    ByteVector reply(padded.size() + kEcTrailer, 0);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, cipher.ec_key.data(), cipher.ec_iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reply.data(), &written, padded.data(), static_cast<int>(padded.size())) != 1) {
        std::abort();
    }
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using cloudapi::storages::api115::ec_decode;
    using cloudapi::storages::api115::rsa_decode_pubkey;
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const Cloud115Cipher& cipher = constants().cipher;
    if (data[0] % 2 == 0) {
        (void)rsa_decode_pubkey(rsa_reply(rest), kRequestKey, cipher);
    } else {
        (void)ec_decode(ec_reply(rest), cipher);
    }
    (void)rsa_decode_pubkey(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()), kRequestKey,
                            cipher);
    (void)ec_decode(rest, cipher);
    return 0;
}
