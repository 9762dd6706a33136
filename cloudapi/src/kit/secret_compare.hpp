// Comparing secrets (passwords, tokens) without telling by the time taken
// how much of a guess was right, or how long the secret is.
#pragma once

#include <array>
#include <string_view>

namespace cloudapi::kit {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256_digest(std::string_view text);

// Digests first, then a constant-time comparison of the digests: the time
// never depends on where, or whether, the texts or their lengths differ.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace cloudapi::kit
