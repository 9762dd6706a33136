#include "crypt/name_cipher.hpp"

#include <algorithm>
#include <vector>

#include "crypt/password_cipher.hpp"
#include "crypt/base_utf8.hpp"
#include "crypt/secure_random.hpp"
#include "kit/utf8.hpp"

namespace cloudapi::crypt {

Result<std::string> encrypt_file_name(std::string_view name, std::string_view password) {
    while (true) {
        Salt salt{};
        random_fill(salt);
        auto cipher = password_aes_encrypt(text_bytes(name), password, salt);
        if (!cipher) return fail(cipher.error());
        std::vector<std::uint8_t> blob(salt.begin(), salt.end());
        blob.insert(blob.end(), cipher->begin(), cipher->end());
        if (packs_ambiguously(blob)) continue;
        return pack_base_utf8(blob) + std::string(kEncryptedSuffix);
    }
}

Result<std::string> decrypt_name_text(std::string_view stored_name, std::string_view password) {
    if (stored_name.size() < kEncryptedSuffix.size() || !stored_name.ends_with(kEncryptedSuffix)) {
        return fail(ErrorKind::InvalidData, "invalid file name");
    }
    while (stored_name.ends_with(kEncryptedSuffix)) stored_name.remove_suffix(kEncryptedSuffix.size());
    const std::vector<std::uint8_t> blob = unpack_base_utf8(stored_name);
    if (blob.size() < 9) return fail(ErrorKind::InvalidData, "invalid file name");
    Salt salt{};
    std::copy_n(blob.begin(), salt.size(), salt.begin());
    const std::span<const std::uint8_t> cipher(blob.data() + salt.size(), blob.size() - salt.size());
    auto plain = password_aes_decrypt(cipher, password, salt);
    if (!plain) return fail(ErrorKind::InvalidData, "invalid file name or password");
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

}  // namespace cloudapi::crypt
