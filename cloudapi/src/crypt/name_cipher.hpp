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

// The plain name of a stored name for a caller that is given a password to
// try, such as an unlock. The padding check alone lets about one wrong
// password in 256 through with random bytes for a name, so the plain bytes
// must also be UTF-8 and one valid name (not empty, ".", "..", nor holding
// "/", "\" or NUL), as the name an encrypted folder is made with is. A
// password that does not open the name either way is InvalidData "the
// password is wrong: it does not open this encrypted folder (nothing is
// lost)"; a name that is no stored name is decrypt_name_text's "invalid file
// name".
Result<std::string> check_name_password(std::string_view stored_name, std::string_view password);

// Forgets every name decrypt_name_text remembers, for a caller whose uses
// must leave no memory behind them (each input of a fuzz target, whose leak
// check would otherwise scan the whole heap after every input that adds one).
void forget_remembered_names();

}  // namespace cloudapi::crypt
