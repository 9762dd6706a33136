/*
 * Draws random key material once per process and serves it in two forms: key bytes for SipHash
 * over text, and a separate 64-bit seed for callers that mix it into another hash.
 */
#include "kit/seeded_hash.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <random>

namespace cloudapi::kit {

namespace {

struct ProcessKey {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> bytes{};
    std::uint64_t seed = 0;

    ProcessKey() {
        std::random_device device;
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            const std::uint32_t word = device();
            std::memcpy(bytes.data() + i, &word, 4);
        }
        seed = (static_cast<std::uint64_t>(device()) << 32) | device();
    }
};

// The fill loop copies whole four-byte words, so another key length would write past the array.
static_assert(crypto_shorthash_KEYBYTES % 4 == 0);
static_assert(crypto_shorthash_BYTES == sizeof(std::uint64_t));

const ProcessKey& process_key() {
    // The first call draws the key, and concurrent first calls wait for it.
    static const ProcessKey key;
    return key;
}

}  // namespace

std::uint64_t process_hash_seed() { return process_key().seed; }

std::uint64_t seeded_hash_bytes(std::string_view bytes) {
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                     process_key().bytes.data());
    std::uint64_t h;
    std::memcpy(&h, out, sizeof h);
    return h;
}

}  // namespace cloudapi::kit
