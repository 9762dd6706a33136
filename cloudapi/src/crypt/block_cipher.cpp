/*
 * Seals and opens single blocks with libsodium. Both directions derive the nonce from the header
 * nonce and the block index, so a block opens only with the same key, header nonce and index it
 * was sealed with.
 */
#include "crypt/block_cipher.hpp"

#include <sodium.h>

#include "crypt/secure_random.hpp"

namespace cloudapi::crypt {

using kit::ErrorKind;
using kit::Result;
using kit::fail;

Result<std::vector<std::uint8_t>> seal_block(const CryptInfo& info, std::span<const std::uint8_t> plain,
                                             std::uint64_t block_index) {
    ensure_sodium();
    // Sealing other contents at the same index under the same header repeats this nonce, which
    // breaks the cipher's guarantees.
    const Nonce nonce = block_nonce(info.header_nonce, block_index);
    std::vector<std::uint8_t> out(plain.size() + kTagSize);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plain.data(), plain.size(),
                                                   nullptr, 0, nullptr, nonce.data(),
                                                   info.content_key.data()) != 0) {
        return fail(ErrorKind::InvalidData, "encrypt error Error");
    }
    out.resize(written);
    return out;
}

std::optional<std::vector<std::uint8_t>> open_block(const CryptInfo& info,
                                                    std::span<const std::uint8_t> cipher,
                                                    std::uint64_t block_index) {
    // Without this check the subtraction below would wrap around. Exactly 16 bytes is allowed:
    // that is a sealed empty block.
    if (cipher.size() < kTagSize) return std::nullopt;
    ensure_sodium();
    const Nonce nonce = block_nonce(info.header_nonce, block_index);
    std::vector<std::uint8_t> out(cipher.size() - kTagSize);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, cipher.data(),
                                                   cipher.size(), nullptr, 0, nonce.data(),
                                                   info.content_key.data()) != 0) {
        // The output buffer is dropped here, so no unauthenticated bytes reach the caller.
        return std::nullopt;
    }
    out.resize(written);
    return out;
}

}  // namespace cloudapi::crypt
