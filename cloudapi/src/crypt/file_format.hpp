// The stored form of an encrypted file: a 44-byte header (salt, header nonce,
// block size) followed by XChaCha20-Poly1305 cipher blocks, and the content
// key PBKDF2-HMAC-SHA256 derives from the folder password and the salt.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "kit/core_error.hpp"

namespace cloudapi::crypt {

using kit::Result;

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kHeaderSize = 44;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::uint64_t kBlockSize = 65536;
inline constexpr std::uint64_t kCipherBlockSize = kBlockSize + kTagSize;
inline constexpr std::uint32_t kKeyIterations = 100000;

using ContentKey = std::array<std::uint8_t, 32>;
using HeaderSalt = std::array<std::uint8_t, kSaltSize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;
using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

// What reading or creating a header yields.
struct CryptInfo {
    ContentKey content_key{};
    Nonce header_nonce{};
    std::uint64_t block_size = 0;
    std::uint64_t cipher_block_size = 0;
    HeaderBytes header{};
};

struct ParsedHeader {
    HeaderSalt salt{};
    Nonce header_nonce{};
    std::uint64_t block_size = 0;
};

// PBKDF2-HMAC-SHA256, 100000 iterations, 32 bytes. Fails only when the
// library cannot run (GeneralFailure "key derivation failed").
Result<ContentKey> derive_content_key(std::string_view password, const HeaderSalt& salt);

// A fresh header (random salt and nonce) and its key. Files the system
// creates always use 65536-byte blocks; a re-sealed file keeps its own.
Result<CryptInfo> new_crypt_info(std::string_view password, std::uint32_t block_size = kBlockSize);

// InvalidData "invalid header length" for a slice other than 44 bytes;
// InvalidData "invalid block size" for a block size of 0 (no reader can
// divide by it) or above 65536 (a block is read and held whole, so a
// stored header could otherwise make one read allocate gigabytes). Smaller
// block sizes are read as written.
Result<ParsedHeader> parse_crypt_header(std::span<const std::uint8_t> bytes);

// The CryptInfo of a stored header: parses it and derives the key.
Result<CryptInfo> crypt_info_from_header(std::string_view password, std::span<const std::uint8_t> bytes);

// The header nonce with its first 8 bytes replaced by the block index
// (little-endian).
Nonce block_nonce(const Nonce& header_nonce, std::uint64_t block_index);

// 44 + P + 16 * ceil(P / 65536).
std::uint64_t stored_size_for(std::uint64_t plain_size);

// The inverse, as listings show it: 0 below 60 bytes; a remainder of 1..16
// bytes past the whole blocks (never written by the system) counts as 0.
std::uint64_t plain_size_for(std::uint64_t stored_size);

}  // namespace cloudapi::crypt
