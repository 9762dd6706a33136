// Encrypted names: 8 random salt bytes and the AES-256-CBC ciphertext of the
// plain name (key and IV from the password and that salt), packed into CJK
// characters and followed by ".tvcrypto".
#pragma once

#include <string>
#include <string_view>

#include "kit/core_error.hpp"

namespace cloudapi::crypt {

using kit::Result;

inline constexpr std::string_view kEncryptedSuffix = ".tvcrypto";

// The stored name of a plain name. Salts whose packed form would end in a
// character the decoder takes for a marker are drawn again, so that every
// stored name decrypts.
Result<std::string> encrypt_file_name(std::string_view name, std::string_view password);

// The plain name of a stored name. InvalidData "invalid file name" for a name
// without the suffix or too short a blob, "invalid file name or password"
// when the ciphertext does not open. Invalid UTF-8 in the plain bytes becomes
// U+FFFD.
Result<std::string> decrypt_name_text(std::string_view stored_name, std::string_view password);

}  // namespace cloudapi::crypt
