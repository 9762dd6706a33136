// The password-based cipher that seals the account password in
// "tavrinconf.json", every account's login data in the registry files and the
// uploaded registry: AES-256-CBC with PKCS#7 padding, key and IV the first 32
// and the next 16 bytes of PBKDF2-HMAC-SHA1 (1000 iterations) over the
// password and an 8-byte salt; texts travel as standard Base64 with padding.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core_error.hpp"

namespace cloudapi::crypt {

using kit::Result;

using Salt = std::array<std::uint8_t, 8>;

// The one salt of the account files and the uploaded registry.
inline constexpr Salt kAccountSalt{0xA4, 0x19, 0xC7, 0x3E, 0x5B, 0xD2, 0x80, 0x6F};

Result<std::vector<std::uint8_t>> password_aes_encrypt(std::span<const std::uint8_t> plain,
                                                       std::string_view password, const Salt& salt);
// InvalidData "invalid data" for cipher bytes that are not whole, non-zero
// 16-byte blocks or whose padding is wrong.
Result<std::vector<std::uint8_t>> password_aes_decrypt(std::span<const std::uint8_t> cipher,
                                                       std::string_view password, const Salt& salt);

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Padding required, no stray bits; Base64DecodeError otherwise.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Encrypts, then Base64.
Result<std::string> password_encrypt_base64(std::span<const std::uint8_t> plain,
                                            std::string_view password, const Salt& salt);
// Base64, then decrypts: Base64DecodeError, or InvalidData "invalid data".
Result<std::vector<std::uint8_t>> password_decrypt_base64(std::string_view text,
                                                          std::string_view password, const Salt& salt);

// The MD5 digest as 32 hexadecimal digits, upper case on request.
std::string md5_hex(std::span<const std::uint8_t> bytes, bool upper_case);
std::string md5_hex_string(std::span<const std::uint8_t> bytes);

// The bytes of a text, for the functions above.
std::span<const std::uint8_t> text_bytes(std::string_view text);

}  // namespace cloudapi::crypt
