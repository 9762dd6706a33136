// Sealing and opening one block of an encrypted file: XChaCha20-Poly1305
// (IETF) under the content key and the block's nonce, empty associated data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kit/core_error.hpp"
#include "crypt/file_format.hpp"

namespace cloudapi::crypt {

using kit::Result;

// Ciphertext followed by the 16-byte tag. InvalidData "encrypt error Error"
// when the cipher refuses.
Result<std::vector<std::uint8_t>> seal_block(const CryptInfo& info, std::span<const std::uint8_t> plain,
                                             std::uint64_t block_index);

// The plaintext of a cipher block; nullopt when it is shorter than a tag or
// does not authenticate (damage or a wrong password: the callers word the
// failure for their place).
std::optional<std::vector<std::uint8_t>> open_block(const CryptInfo& info,
                                                     std::span<const std::uint8_t> cipher,
                                                     std::uint64_t block_index);

}  // namespace cloudapi::crypt
