#include "crypt/name_cipher.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "crypt/password_cipher.hpp"
#include "crypt/password_digest.hpp"
#include "crypt/base_utf8.hpp"
#include "crypt/secure_random.hpp"
#include "kit/lru_cache.hpp"
#include "kit/utf8.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::crypt {

using kit::is_safe_path_component;
using kit::is_valid_utf8;
using kit::ErrorKind;
using kit::LruCache;
using kit::Result;
using kit::fail;
using kit::utf8_lossy;

namespace {

constexpr std::string_view kDoesNotOpen = "invalid file name or password";
constexpr std::string_view kWrongPassword =
    "the password is wrong: it does not open this encrypted folder (nothing is lost)";

// Decrypting a name costs a key derivation of 1000 rounds. Listings that
// are never cached (local folders) decrypt every name of a folder again on
// each look-up, which made many small files in such a folder take minutes:
// names already decrypted are remembered, keyed by a digest of the
// password (never the password itself) and the stored name.
constexpr std::size_t kRememberedNames = 16384;

struct RememberedNames {
    std::mutex mutex;
    LruCache<std::string, std::string> names{kRememberedNames};
};

RememberedNames& remembered_names() {
    static RememberedNames instance;
    return instance;
}

std::string remembered_name_key(std::string_view stored_name, std::string_view password) {
    std::string key = password_digest(password);
    if (!key.empty()) key.append(stored_name);
    return key;
}

Result<std::vector<std::uint8_t>> open_stored_name(std::string_view stored_name, std::string_view password);

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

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
    const std::string key = remembered_name_key(stored_name, password);
    if (!key.empty()) {
        auto& memo = remembered_names();
        std::lock_guard lock(memo.mutex);
        if (const std::string* known = memo.names.get(key)) return *known;
    }
    auto opened = open_stored_name(stored_name, password);
    if (!opened) return fail(opened.error());
    std::string plain = utf8_lossy(as_text(*opened));
    if (!key.empty()) {
        auto& memo = remembered_names();
        std::lock_guard lock(memo.mutex);
        memo.names.put(key, plain);
    }
    return plain;
}

void forget_remembered_names() {
    auto& memo = remembered_names();
    std::lock_guard lock(memo.mutex);
    memo.names.clear();
}

Result<std::string> check_name_password(std::string_view stored_name, std::string_view password) {
    auto opened = open_stored_name(stored_name, password);
    // A well-formed stored name that does not open is a wrong password; the
    // kind stays what clients already know for it (data loss), so the text
    // must say plainly that nothing is lost.
    if (!opened && opened.error().message() == kDoesNotOpen) return fail(ErrorKind::InvalidData, std::string(kWrongPassword));
    if (!opened) return fail(opened.error());
    const std::string_view plain = as_text(*opened);
    if (!is_valid_utf8(plain) || !is_safe_path_component(plain)) {
        return fail(ErrorKind::InvalidData, std::string(kWrongPassword));
    }
    return std::string(plain);
}

namespace {

Result<std::vector<std::uint8_t>> open_stored_name(std::string_view stored_name, std::string_view password) {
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
    if (!plain) return fail(ErrorKind::InvalidData, std::string(kDoesNotOpen));
    return std::move(*plain);
}

}  // namespace

}  // namespace cloudapi::crypt
