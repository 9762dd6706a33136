/*
 * Plays the server's side of the enciphered download-address exchange, with keys made fresh for
 * the test. A request is taken apart into a 16-byte key and a JSON payload, and that same key then
 * masks the reply, so the two directions must agree on the constants in one cipher object. The
 * fake API joins both halves behind a route and guards its recorded payloads, answers and script
 * with one mutex. A separate helper builds a client account from plain cookies.
 */
#include "support/fake_115web.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypt/password_cipher.hpp"
#include "storages/api115/cookie_jar.hpp"
#include "storages/api115/hex_text.hpp"

namespace cloudapi::testing {

using cloudapi::crypt::base64_decode;
using cloudapi::crypt::base64_encode;

namespace {

using storages::api115::derive_xor_key;
using storages::api115::xor_with_key;
using Bytes = std::vector<std::uint8_t>;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

PkeyPtr private_key(const std::string& pem) {
    // The BIO reads straight from the string's memory without copying it, so pem has to stay alive
    // until the key is parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) throw std::runtime_error("test key does not read");
    return key;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

// Makes both halves of the key pair: the public key goes into the constants as DER, while the
// private key stays beside them as PEM for the fake server. The 1024-bit modulus gives the
// 128-byte blocks that the two functions below count on.
Cloud115TestCipher make_cloud115_test_cipher() {
    Cloud115TestCipher cipher;
    PkeyPtr key(EVP_RSA_gen(1024));
    if (!key) throw std::runtime_error("no RSA key");
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer itself, hence the copy and the
    // OPENSSL_free that follow.
    const int der_length = i2d_PUBKEY(key.get(), &der);
    cipher.constants.public_key.assign(der, der + der_length);
    OPENSSL_free(der);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    cipher.private_key_pem.assign(data, static_cast<std::size_t>(length));

    cipher.constants.derivation_table = random_bytes(144);
    cipher.constants.xor_key = random_bytes(12);
    cipher.constants.ec_key = random_bytes(16);
    cipher.constants.ec_iv = random_bytes(16);
    cipher.constants.token_block = random_bytes(44);
    const Bytes salt = random_bytes(21);
    // The salt is stored in JSON as plain text, so each byte is turned into a lower-case letter;
    // 27 becomes 'b', for instance. Raw bytes might not be valid UTF-8, which dump() rejects.
    for (const auto b : salt) cipher.constants.token_salt += static_cast<char>('a' + b % 26);
    return cipher;
}

std::string cloud115_cipher_file_text(const storages::api115::Cloud115Cipher& c) {
    using storages::api115::encode_hex;
    return nlohmann::json({{"derivation_table", encode_hex(c.derivation_table)},
                           {"xor_key", encode_hex(c.xor_key)},
                           {"public_key", encode_hex(c.public_key)},
                           {"ec_key", encode_hex(c.ec_key)},
                           {"ec_iv", encode_hex(c.ec_iv)},
                           {"token_salt", c.token_salt},
                           {"token_block", encode_hex(c.token_block)}})
        .dump();
}

// Yields nothing when the base64, the block length, the RSA padding or the minimum size is wrong,
// so a caller can answer a malformed request instead of failing.
std::optional<DecipheredRequest> decipher_115_request(const Cloud115TestCipher& cipher, std::string_view base64) {
    auto bytes = base64_decode(base64);
    // Whole RSA blocks only: 256 bytes are two blocks, 200 bytes are refused.
    if (!bytes || bytes->size() % 128 != 0 || bytes->empty()) return std::nullopt;
    const PkeyPtr key = private_key(cipher.private_key_pem);
    Bytes joined;
    for (std::size_t at = 0; at < bytes->size(); at += 128) {
        CtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
        Bytes out(128);
        std::size_t out_length = out.size();
        if (EVP_PKEY_decrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
            EVP_PKEY_decrypt(ctx.get(), out.data(), &out_length, bytes->data() + at, 128) <= 0) {
            return std::nullopt;
        }
        // Each block decrypts to at most 117 bytes, so only out_length bytes are kept and the rest
        // of the buffer is dropped.
        joined.insert(joined.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_length));
    }
    // Exactly 16 bytes pass and give an empty payload.
    if (joined.size() < 16) return std::nullopt;
    DecipheredRequest request;
    request.key.assign(joined.begin(), joined.begin() + 16);
    Bytes data(joined.begin() + 16, joined.end());
    // The order matters: the fixed key comes off first, then the bytes are reversed, and only then
    // does the mask derived from the request's own key line up with them.
    xor_with_key(data, cipher.constants.xor_key);
    std::reverse(data.begin(), data.end());
    const Bytes key_bytes = bytes_of(request.key);
    xor_with_key(data, derive_xor_key(key_bytes, 4, cipher.constants.derivation_table));
    request.payload.assign(data.begin(), data.end());
    return request;
}

// Masks the payload with the request's key, reverses it and masks it again with a fresh seed. The
// seed goes in front unmasked, because the reader needs it to derive the outer mask.
std::string encipher_115_reply(const Cloud115TestCipher& cipher, std::string_view request_key,
                               std::string_view payload) {
    const std::string seed = storages::api115::random_alphanumeric_key();
    const Bytes seed_bytes = bytes_of(seed);
    const Bytes key_bytes = bytes_of(request_key);
    Bytes data = bytes_of(payload);
    xor_with_key(data, derive_xor_key(key_bytes, 4, cipher.constants.derivation_table));
    std::reverse(data.begin(), data.end());
    xor_with_key(data, derive_xor_key(seed_bytes, 12, cipher.constants.derivation_table));
    Bytes whole = seed_bytes;
    whole.insert(whole.end(), data.begin(), data.end());

    const PkeyPtr key = private_key(cipher.private_key_pem);
    Bytes pieces;
    // PKCS#1 padding takes 11 of the 128 bytes, leaving 117 for data. A text of 250 bytes is cut
    // into 117, 117 and 16, and becomes 384 bytes before base64.
    for (std::size_t at = 0; at < whole.size(); at += 117) {
        const std::size_t length = std::min<std::size_t>(117, whole.size() - at);
        CtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
        Bytes out(128);
        std::size_t out_length = out.size();
        // No digest is set, so signing pads the piece itself and applies the private key; the
        // holder of the public key can then recover the bytes.
        if (EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
            EVP_PKEY_sign(ctx.get(), out.data(), &out_length, whole.data() + at, length) <= 0) {
            throw std::runtime_error("test reply does not sign");
        }
        // Left-pads a shorter result with zeros, since the reader can only split the reply at
        // fixed 128-byte steps.
        pieces.insert(pieces.end(), 128 - out_length, 0);
        pieces.insert(pieces.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_length));
    }
    return base64_encode(pieces);
}

Fake115ProApi::Fake115ProApi(Cloud115TestCipher cipher) : cipher_(std::move(cipher)) {
    // The handler captures this, so the object must stay at its address while the server runs.
    server_.on("POST", "/app/chrome/downurl", [this](const FakeRequest& request) {
        std::optional<DecipheredRequest> deciphered;
        if (auto data = request.form_value("data")) deciphered = decipher_115_request(cipher_, *data);
        Script script;
        {
            // The script is copied under the lock but called after it is released: default_reply
            // locks the same mutex, and so would a script that calls payloads() or set_answer().
            // Requests that do not decipher are not recorded, yet the script still sees them as an
            // empty optional.
            std::lock_guard lock(mutex_);
            if (deciphered) payloads_.push_back(deciphered->payload);
            script = script_;
        }
        return script ? script(deciphered) : default_reply(deciphered);
    });
}

void Fake115ProApi::set_answer(const std::string& pick_code, nlohmann::json answer) {
    std::lock_guard lock(mutex_);
    answers_[pick_code] = std::move(answer);
}

// Setting an empty script brings the default reply back.
void Fake115ProApi::set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

// An unknown pick code, or a payload that is not the expected JSON, still gets a successful reply,
// whose enciphered data is an empty object.
FakeResponse Fake115ProApi::default_reply(const std::optional<DecipheredRequest>& request) {
    if (!request) return FakeResponse::json(200, {{"state", false}, {"msg", "bad data"}, {"data", ""}});
    nlohmann::json answer = nlohmann::json::object();
    // With exceptions turned off, bad JSON parses to a discarded value, which fails the
    // is_object() test below.
    const auto payload = nlohmann::json::parse(request->payload, nullptr, false);
    if (payload.is_object() && payload.contains("pickcode") && payload["pickcode"].is_string()) {
        std::lock_guard lock(mutex_);
        const auto found = answers_.find(payload["pickcode"].get<std::string>());
        if (found != answers_.end()) answer = found->second;
    }
    return FakeResponse::json(
        200, {{"state", true}, {"msg", ""}, {"data", encipher_115_reply(cipher_, request->key, answer.dump())}});
}

// Returns a copy, in order of arrival, so a test can read it while requests still come in.
std::vector<std::string> Fake115ProApi::payloads() const {
    std::lock_guard lock(mutex_);
    return payloads_;
}

// A refused cookie or account marks the running test as failed without stopping it, so the caller
// may receive a null pointer.
std::shared_ptr<storages::api115::Cloud115API> cookie_session_account(
    const std::vector<std::pair<std::string, std::string>>& cookies,
    std::shared_ptr<const storages::api115::Cloud115Cipher> cipher) {
    storages::api115::CookieJar jar;
    for (const auto& [name, value] : cookies) {
        storages::api115::StoredCookie cookie;
        cookie.name = name;
        cookie.value = value;
        cookie.domain = "115.com";
        EXPECT_TRUE(jar.insert(std::move(cookie))) << name;
    }
    auto account = storages::api115::Cloud115API::from_cookie_jar(jar, std::move(cipher));
    EXPECT_TRUE(account) << account.error().display();
    return account ? *account : nullptr;
}

}  // namespace cloudapi::testing
