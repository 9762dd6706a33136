#include "crypt/secure_random.hpp"

#include <cstdlib>

#include <sodium.h>

namespace cloudapi::crypt {

void ensure_sodium() {
    // sodium_init is safe to call from several threads and returns 1 when
    // already done; -1 means the library has no usable generator, which
    // leaves no safe way to make keys.
    static const int ready = sodium_init();
    if (ready < 0) std::abort();
}

void random_fill(std::span<std::uint8_t> out) {
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

}  // namespace cloudapi::crypt
