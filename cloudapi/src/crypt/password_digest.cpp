/*
 * Hashes the password with SHA-256 in a single OpenSSL call and returns the raw digest, which may
 * contain zero bytes and is not printable text.
 */
#include "crypt/password_digest.hpp"

#include <array>

#include <openssl/evp.h>

namespace cloudapi::crypt {

std::string password_digest(std::string_view password) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(password.data(), password.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

}  // namespace cloudapi::crypt
