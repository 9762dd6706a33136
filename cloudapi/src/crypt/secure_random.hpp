// Random bytes for salts and nonces, from libsodium's generator (the
// kernel's), which cannot fail once the library is initialised.
#pragma once

#include <cstdint>
#include <span>

namespace cloudapi::crypt {

// Initialises libsodium once per process; every user of its primitives calls it.
void ensure_sodium();

void random_fill(std::span<std::uint8_t> out);

}  // namespace cloudapi::crypt
