// A digest of a password that stands for it in the keys of in-memory
// caches, so that no cache holds the password itself.
#pragma once

#include <string>
#include <string_view>

namespace cloudapi::crypt {

// SHA-256 of the password (32 bytes), or empty when it cannot be made (the
// caller then caches nothing).
std::string password_digest(std::string_view password);

}  // namespace cloudapi::crypt
