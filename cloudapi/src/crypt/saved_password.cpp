/*
 * Seals a folder password with XChaCha20-Poly1305 into a prefixed Base64 text and opens such a
 * text again. Both directions get the same key from sealing_key, which hashes the installation's
 * secret anew on each call. The nonce is stored in front of the ciphertext, so sealing and opening
 * have to agree on the order nonce, ciphertext, tag.
 */
#include "crypt/saved_password.hpp"

#include <array>
#include <vector>

#include <sodium.h>

#include "crypt/password_cipher.hpp"
#include "crypt/secure_random.hpp"
#include "settings/install_secret.hpp"

namespace cloudapi::crypt {

using kit::Result;
using kit::fail;
using settings::install_secret;

namespace {

// Part of the key: with any other text here, passwords that are already sealed would no longer
// open.
constexpr std::string_view kKeyContext = "tavrin saved folder passwords";

using Key = std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;

// A key of its own for this use, hashed from the secret with a context text.
Result<Key> sealing_key() {
    auto secret = install_secret();
    if (!secret) return fail(secret.error());
    ensure_sodium();
    Key key{};
    crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(kKeyContext.data()),
                       kKeyContext.size(), reinterpret_cast<const unsigned char*>(secret->data()),
                       secret->size());
    return key;
}

}  // namespace

Result<std::string> seal_saved_password(std::string_view password) {
    auto key = sealing_key();
    if (!key) return fail(key.error());
    std::vector<std::uint8_t> out(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + password.size() +
                                  crypto_aead_xchacha20poly1305_ietf_ABYTES);
    // A new random nonce for each call, so the same password sealed twice gives two different
    // texts. Reusing a nonce under the one key would break the cipher.
    random_fill(std::span(out).first(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES));
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
                                               &written, reinterpret_cast<const unsigned char*>(password.data()),
                                               password.size(), nullptr, 0, nullptr, out.data(), key->data());
    return std::string(kSealedPasswordPrefix) + base64_encode(out);
}

std::optional<std::string> open_saved_password(std::string_view stored) {
    if (!stored.starts_with(kSealedPasswordPrefix)) return std::string(stored);
    auto bytes = base64_decode(stored.substr(kSealedPasswordPrefix.size()));
    // Nonce and tag take 24 + 16 = 40 bytes. An 8-byte password is stored as 48 bytes and an empty
    // one as exactly 40, so anything shorter is damaged, and refusing it keeps the subtraction for
    // the output size from wrapping.
    constexpr std::size_t kOverhead =
        crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES;
    if (!bytes || bytes->size() < kOverhead) return std::nullopt;
    auto key = sealing_key();
    if (!key) return std::nullopt;
    std::string out(bytes->size() - kOverhead, '\0');
    unsigned long long written = 0;
    const std::uint8_t* nonce = bytes->data();
    const std::uint8_t* cipher = bytes->data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &written,
                                                   nullptr, cipher,
                                                   bytes->size() - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
                                                   nullptr, 0, nonce, key->data()) != 0) {
        return std::nullopt;
    }
    out.resize(written);
    return out;
}

}  // namespace cloudapi::crypt
