// Folder passwords kept on disk (a permanent unlock, a folder created with
// its password saved) are sealed under a key derived from the installation's
// secret, so that the store file never holds them in the clear while the
// listing can still decrypt names with them after a restart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"

namespace cloudapi::crypt {

using kit::Result;

inline constexpr std::string_view kSealedPasswordPrefix = "tvsealed1:";

// "tvsealed1:" + Base64(24-byte nonce, XChaCha20-Poly1305 ciphertext and tag).
// Fails when the installation's secret cannot be read or made.
Result<std::string> seal_saved_password(std::string_view password);

// The password of a sealed text; a text without the prefix (written before
// passwords were sealed) is the password itself. nullopt when a sealed text
// does not open (another installation's secret, damage).
std::optional<std::string> open_saved_password(std::string_view stored);

}  // namespace cloudapi::crypt
