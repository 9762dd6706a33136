/*
 * Hashes both texts with SHA-256 and compares the fixed-size digests.
 */
#include "kit/secret_compare.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace cloudapi::kit {

static_assert(SHA256_DIGEST_LENGTH == std::tuple_size_v<Sha256Digest>);

Sha256Digest sha256_digest(std::string_view text) {
    Sha256Digest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

bool secrets_equal(std::string_view a, std::string_view b) {
    const auto da = sha256_digest(a);
    const auto db = sha256_digest(b);
    // The comparison covers the whole digest whatever the first differing byte, and returns zero
    // only when the digests match.
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace cloudapi::kit
