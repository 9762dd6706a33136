// The service's side of the ec form for the fake app host: replies
// enciphered as the 115 service sends them (LZ4 blocks behind 16-bit
// lengths, AES-128-CBC without padding, 12 trailing bytes), and the check
// of a request's k_ec token (its CRC-32 over the salt and the block).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storages/api115/cipher.hpp"

namespace cloudapi::testing {

// The deciphered form: each piece of at most `piece` bytes as one LZ4 block
// behind its little-endian length, a zero length, zeros to 16 bytes.
std::string ec_plain_chunks(std::string_view payload, std::size_t piece = 4000);
// The enciphered reply of `payload`.
std::string ec_encode(const storages::api115::Cloud115Cipher& cipher, std::string_view payload);
// Whether the token is 64 Base64 characters whose last 4 bytes are the
// CRC-32 of the salt and the first 44.
bool k_ec_token_valid(const storages::api115::Cloud115Cipher& cipher, std::string_view token);

}  // namespace cloudapi::testing
