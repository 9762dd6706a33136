// The 115 service's request cipher. Two forms, both fixed by the service:
//
// - the RSA form: the payload is scrambled with a fresh per-request key and
//   the service's XOR keys, enciphered with its RSA public key in PKCS#1
//   v1.5 (type 2) pieces of 117 bytes and sent as Base64; the reply comes
//   back as raw public-key pieces (each cut after its first zero byte) and
//   is unscrambled with the same per-request key;
// - the ec form: a reply deciphered with AES-128-CBC (no padding removed)
//   holding LZ4 blocks, each behind a 16-bit little-endian length; requests
//   carry the k_ec token.
//
// The constants are the service's own. This build ships none: they come
// from the file named by CLOUD115_CIPHER_FILE, and an operation that needs
// a constant that is not there fails with InvalidData before anything is
// sent. Tests hand their own constants to the storage.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core_error.hpp"

namespace cloudapi::storages::api115 {

using kit::Result;

using ByteVector = std::vector<std::uint8_t>;

struct Cloud115Cipher {
    // 144 bytes: the table the XOR keys are derived from.
    ByteVector derivation_table;
    // 12 bytes: the fixed XOR key of the enciphering direction.
    ByteVector xor_key;
    // DER SubjectPublicKeyInfo of the service's RSA key (1024 bits, e 65537).
    ByteVector public_key;
    // 16 bytes each: the ec form's AES key and initialisation vector.
    ByteVector ec_key;
    ByteVector ec_iv;
    // 21 characters: mixed into the k_ec token's checksum.
    std::string token_salt;
    // 44 bytes: the k_ec token's fixed block.
    ByteVector token_block;

    bool operator==(const Cloud115Cipher&) const = default;
};

// The constants of this process: read once from the JSON file named by
// CLOUD115_CIPHER_FILE (keys as the fields above; bytes as lower- or
// upper-case hexadecimal, the salt as text), all empty without the
// variable. A file that cannot be read leaves them empty and logs why.
std::shared_ptr<const Cloud115Cipher> configured_cloud115_cipher();

// Reads the constants from the JSON text of such a file. InvalidData for a
// value of the wrong form or length; a missing key stays empty.
Result<Cloud115Cipher> parse_cloud115_cipher(std::string_view json_text);

// 16 characters drawn uniformly from A-Z a-z 0-9.
std::string random_alphanumeric_key();

// n bytes: key[i] = ((table[n*i] + seed[i]) mod 256) XOR table[n*(n-1) - n*i].
// The table must hold at least n*(n-1)+1 bytes and the seed n bytes.
ByteVector derive_xor_key(std::span<const std::uint8_t> seed, std::size_t n,
                          std::span<const std::uint8_t> table);

// XORs the first (size mod 4) bytes with the key from its start, then the
// rest with the key again from its start.
void xor_with_key(std::span<std::uint8_t> buffer, std::span<const std::uint8_t> key);

// The RSA form of `payload` under the 16-character per-request `key`:
// standard Base64 of 128-byte pieces. InvalidData when a constant is
// missing, "invalid public key ..." or "encrypt error ..."; InvalidInput
// for a key of another length.
Result<std::string> rsa_encrypt_with_public_key(std::span<const std::uint8_t> payload, std::string_view key,
                                                const Cloud115Cipher& cipher);

// The payload of an RSA-form reply, with the per-request key of its request.
// Base64DecodeError; GeneralFailure "failed in rsa_decode_pubkey" for a
// piece without a zero byte; InvalidData "invalid public key ..." for a
// piece not below the modulus; InvalidData "rsa_decode_pubkey data too
// short" when fewer than 16 bytes come out.
Result<ByteVector> rsa_decode_pubkey(std::string_view text, std::string_view key, const Cloud115Cipher& cipher);

// The payload of an ec-form reply (every failure is InvalidData: "ec_decode
// data too short: ...", "ec_decode error ...", "Payload size exceeds data
// length", "Decompression error: ...").
Result<ByteVector> ec_decode(std::span<const std::uint8_t> reply, const Cloud115Cipher& cipher);

// The 64-character k_ec token for the low 32 bits of the Unix time `v`.
// InvalidData when the salt or the block is missing.
Result<std::string> build_k_ec_token(std::uint32_t v, const Cloud115Cipher& cipher);

}  // namespace cloudapi::storages::api115
