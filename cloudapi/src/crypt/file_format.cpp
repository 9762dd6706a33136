/*
 * Creates and parses the headers of encrypted files, derives their content keys and computes block
 * nonces and file sizes. New and stored headers both end in a CryptInfo, whose key comes from
 * derive_content_key. That function first asks a process-wide memo, guarded by its mutex, and runs
 * the slow derivation only on a miss.
 */
#include "crypt/file_format.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypt/password_digest.hpp"
#include "crypt/secure_random.hpp"
#include "kit/lru_cache.hpp"

namespace cloudapi::crypt {

using kit::ErrorKind;
using kit::LruCache;
using kit::Result;
using kit::fail;

namespace {

// A content key costs 100000 rounds of key derivation. A file's header is
// read again whenever its folder's listing is made afresh (local folders
// are never cached), so the keys of recently used headers are remembered,
// keyed by a digest of the password and the header's salt, and wiped when
// they are dropped.
constexpr std::size_t kRememberedKeys = 4096;

struct RememberedKeys {
    std::mutex mutex;
    LruCache<std::string, ContentKey> keys{kRememberedKeys};
};

RememberedKeys& remembered_keys() {
    static RememberedKeys instance;
    return instance;
}

// The password digest followed by the 16 salt bytes. An empty digest gives an empty key, which the
// callers take to mean that nothing is looked up or remembered.
std::string remembered_key(std::string_view password, const HeaderSalt& salt) {
    std::string key = password_digest(password);
    if (!key.empty()) key.append(reinterpret_cast<const char*>(salt.data()), salt.size());
    return key;
}

void remember(const std::string& key, const ContentKey& content_key) {
    if (key.empty()) return;
    auto& memo = remembered_keys();
    std::lock_guard lock(memo.mutex);
    // The put hands back the entry it dropped, if there is one. OPENSSL_cleanse is used because
    // the compiler may remove an ordinary overwrite of memory that is not read again.
    if (auto dropped = memo.keys.put(key, content_key)) OPENSSL_cleanse(dropped->second.data(), dropped->second.size());
}

Result<ContentKey> derive_new_content_key(std::string_view password, const HeaderSalt& salt) {
    ContentKey key{};
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(kKeyIterations),
                          EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1) {
        return fail(ErrorKind::GeneralFailure, "key derivation failed");
    }
    return key;
}

}  // namespace

Result<ContentKey> derive_content_key(std::string_view password, const HeaderSalt& salt) {
    const std::string memo_key = remembered_key(password, salt);
    if (!memo_key.empty()) {
        auto& memo = remembered_keys();
        std::lock_guard lock(memo.mutex);
        // The key is copied out while the lock is held, since a later put may drop the entry the
        // pointer leads to.
        if (const ContentKey* known = memo.keys.get(memo_key)) return *known;
    }
    // Runs without the lock, so that a slow derivation does not hold up other threads. Two threads
    // that miss on the same header both derive the key and arrive at the same value.
    auto key = derive_new_content_key(password, salt);
    if (key) remember(memo_key, *key);
    return key;
}

Result<CryptInfo> new_crypt_info(std::string_view password, std::uint32_t block_size) {
    CryptInfo info;
    HeaderSalt salt{};
    random_fill(salt);
    random_fill(info.header_nonce);
    auto key = derive_content_key(password, salt);
    if (!key) return fail(key.error());
    info.content_key = *key;
    info.block_size = block_size;
    info.cipher_block_size = block_size + kTagSize;
    // The layout is 16 salt bytes, 24 nonce bytes and 4 size bytes, which parse_crypt_header reads
    // back at the same offsets.
    std::copy(salt.begin(), salt.end(), info.header.begin());
    std::copy(info.header_nonce.begin(), info.header_nonce.end(), info.header.begin() + kSaltSize);
    const std::uint32_t size = block_size;
    for (std::size_t i = 0; i < 4; ++i) {
        // Lowest byte first, whatever the machine's byte order: 65536 is stored as 00 00 01 00.
        info.header[kSaltSize + kNonceSize + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    return info;
}

Result<ParsedHeader> parse_crypt_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kHeaderSize) return fail(ErrorKind::InvalidData, "invalid header length");
    ParsedHeader out;
    std::copy_n(bytes.begin(), kSaltSize, out.salt.begin());
    std::copy_n(bytes.begin() + kSaltSize, kNonceSize, out.header_nonce.begin());
    std::uint32_t size = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        size |= static_cast<std::uint32_t>(bytes[kSaltSize + kNonceSize + i]) << (8 * i);
    }
    // The header comes from a storage: a block size is the length of every
    // read and buffer of a block, so none beyond the size this system
    // writes is taken (the readers also divide by it, so 0 is refused too).
    if (size == 0 || size > kBlockSize) return fail(ErrorKind::InvalidData, "invalid block size");
    out.block_size = size;
    return out;
}

Result<CryptInfo> crypt_info_from_header(std::string_view password, std::span<const std::uint8_t> bytes) {
    auto parsed = parse_crypt_header(bytes);
    if (!parsed) return fail(parsed.error());
    auto key = derive_content_key(password, parsed->salt);
    if (!key) return fail(key.error());
    CryptInfo info;
    info.content_key = *key;
    info.header_nonce = parsed->header_nonce;
    info.block_size = parsed->block_size;
    info.cipher_block_size = parsed->block_size + kTagSize;
    // Parsing has already checked the length, so the bytes exactly fill the 44-byte array.
    std::copy(bytes.begin(), bytes.end(), info.header.begin());
    return info;
}

// The index makes the nonces differ between the blocks of one file; the 16 bytes left from the
// header nonce keep files apart that share an index.
Nonce block_nonce(const Nonce& header_nonce, std::uint64_t block_index) {
    Nonce out = header_nonce;
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(block_index >> (8 * i));
    return out;
}

std::uint64_t stored_size_for(std::uint64_t plain_size) {
    // Rounds up, as a partly filled last block carries a full tag: 65537 bytes make 2 blocks and a
    // stored size of 44 + 65537 + 32 = 65613. An empty file has no block and is stored as the
    // header alone.
    const std::uint64_t blocks = (plain_size + kBlockSize - 1) / kBlockSize;
    return kHeaderSize + plain_size + kTagSize * blocks;
}

std::uint64_t plain_size_for(std::uint64_t stored_size) {
    if (stored_size < kHeaderSize + kTagSize) return 0;
    const std::uint64_t body = stored_size - kHeaderSize;
    // For a stored size of 65613 the body is 65569 bytes: one whole cipher block of 65552 and a
    // rest of 17, which gives 65536 + 1 = 65537.
    const std::uint64_t whole = body / kCipherBlockSize;
    const std::uint64_t rest = body % kCipherBlockSize;
    return whole * kBlockSize + (rest > kTagSize ? rest - kTagSize : 0);
}

}  // namespace cloudapi::crypt
