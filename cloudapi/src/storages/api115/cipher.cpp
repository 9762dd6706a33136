/*
 * Enciphers requests for the 115 service and deciphers its replies, with constants read from a
 * file that the CLOUD115_CIPHER_FILE variable names. For the RSA route, a random 16-byte key
 * travels in front of the masked payload, and the same key must be given again to decode the
 * reply. The EC route covers AES-deciphered, LZ4-packed replies and a token with a checksum.
 * Constants may be absent: each function checks the ones it uses and fails with an error that
 * names the first unset one. The configured constants are loaded once and shared read-only.
 */
#include "storages/api115/cipher.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <boost/crc.hpp>
#include <lz4.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypt/password_cipher.hpp"
#include "storages/api115/hex_text.hpp"
#include "kit/env_tunables.hpp"
#include "kit/logging/logging.hpp"
#include "settings/text_file.hpp"
#include "kit/strict_json.hpp"
#include "kit/utf8.hpp"
#include "storages/api115/log_target.hpp"

namespace cloudapi::storages::api115 {

using crypt::base64_decode;
using crypt::base64_encode;
using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::VoidResult;
using kit::env_text;
using kit::fail;
using kit::parse_strict_json;
using kit::utf8_lossy;
using settings::read_utf8_file;

namespace {

constexpr std::string_view kKeyAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// derive_xor_key reads up to index n * (n - 1), which is 132 for the largest n used here, 12, so a
// table of this size covers it.
constexpr std::size_t kTableSize = 144;
constexpr std::size_t kXorKeySize = 12;
constexpr std::size_t kEcKeySize = 16;
constexpr std::size_t kTokenSaltSize = 21;
constexpr std::size_t kTokenBlockSize = 44;
constexpr std::size_t kPerRequestKeySize = 16;
// Upper bound for the unpacked size of one LZ4 block, not of the whole reply.
constexpr int kLz4ChunkLimit = 65536;

// These deleters let unique_ptr free OpenSSL objects on each early return.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// OpenSSL's description of the error at the top of its queue; the queue is
// emptied.
std::string openssl_text(std::string_view fallback) {
    // Takes the newest entry; the queue is cleared afterwards so that an old error can't turn up
    // in a later message.
    const unsigned long code = ERR_peek_last_error();
    std::string text = fallback.empty() ? std::string() : std::string(fallback);
    if (code != 0) {
        std::array<char, 256> buffer{};
        // Cuts a long text to the buffer and ends it with a null byte, so the assignment below can
        // read it as a C string.
        ERR_error_string_n(code, buffer.data(), buffer.size());
        text = buffer.data();
    }
    ERR_clear_error();
    return text;
}

CoreError missing_constant(std::string_view name) {
    return CoreError(ErrorKind::InvalidData, "115 request cipher constant " + std::string(name) + " is not set");
}

// An unset constant is an empty vector, so it fails the size test and is reported as not set; a
// wrong length gets the same error.
VoidResult require_size(const ByteVector& value, std::size_t size, std::string_view name) {
    if (value.size() != size) return fail(missing_constant(name));
    return {};
}

Result<PkeyPtr> read_public_key(const Cloud115Cipher& cipher) {
    if (cipher.public_key.empty()) return fail(missing_constant("public_key"));
    // d2i_PUBKEY moves the pointer it is given past the bytes it read, hence a local pointer.
    const unsigned char* at = cipher.public_key.data();
    PkeyPtr key(d2i_PUBKEY(nullptr, &at, static_cast<long>(cipher.public_key.size())));
    if (!key) return fail(ErrorKind::InvalidData, "invalid public key " + openssl_text("unreadable key"));
    // Other key types parse as well but have no RSA modulus and exponent, so they are refused
    // here.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        return fail(ErrorKind::InvalidData, "invalid public key not an RSA key");
    }
    return key;
}

ByteVector to_bytes(std::string_view text) { return ByteVector(text.begin(), text.end()); }

}  // namespace

// Accepts a file with only some of the constants: an absent or null key leaves its field empty,
// and the function that needs it fails later. A key that is present with the wrong type or length
// fails the whole parse.
Result<Cloud115Cipher> parse_cloud115_cipher(std::string_view json_text) {
    auto parsed = parse_strict_json(json_text, ErrorKind::InvalidData);
    if (!parsed) return fail(std::move(parsed.error()));
    if (!parsed->is_object()) return fail(ErrorKind::InvalidData, "115 cipher constants: expected an object");
    Cloud115Cipher cipher;
    struct Field {
        const char* name;
        ByteVector* target;
        std::size_t size;  // 0: any length
    };
    // Sizes are in bytes after decoding, so xor_key takes 24 hexadecimal digits. The public key
    // has no set size, since its encoding grows with the modulus.
    const std::array fields{
        Field{"derivation_table", &cipher.derivation_table, kTableSize},
        Field{"xor_key", &cipher.xor_key, kXorKeySize},
        Field{"public_key", &cipher.public_key, 0},
        Field{"ec_key", &cipher.ec_key, kEcKeySize},
        Field{"ec_iv", &cipher.ec_iv, kEcKeySize},
        Field{"token_block", &cipher.token_block, kTokenBlockSize},
    };
    for (const auto& field : fields) {
        const auto found = parsed->find(field.name);
        if (found == parsed->end() || found->is_null()) continue;
        if (!found->is_string()) return fail(ErrorKind::InvalidData, std::string("115 cipher constants: ") + field.name + " is not a text");
        auto bytes = decode_hex(found->get<std::string>());
        if (!bytes || (field.size != 0 && bytes->size() != field.size)) {
            return fail(ErrorKind::InvalidData, std::string("115 cipher constants: ") + field.name +
                                                    " is not hexadecimal text of the right length");
        }
        *field.target = std::move(*bytes);
    }
    // Taken as plain text, not hexadecimal, and measured in bytes, so a non-ASCII character counts
    // more than once.
    if (const auto salt = parsed->find("token_salt"); salt != parsed->end() && !salt->is_null()) {
        if (!salt->is_string() || salt->get<std::string>().size() != kTokenSaltSize) {
            return fail(ErrorKind::InvalidData, "115 cipher constants: token_salt is not a text of 21 bytes");
        }
        cipher.token_salt = salt->get<std::string>();
    }
    return cipher;
}

std::shared_ptr<const Cloud115Cipher> configured_cloud115_cipher() {
    // A function-local static is initialised once, even when threads race for the first call. A
    // later change to the file has no effect until the process restarts. If reading or parsing
    // fails, the result is an empty set of constants, not a null pointer.
    static const std::shared_ptr<const Cloud115Cipher> constants = [] {
        const auto& file = env_text("CLOUD115_CIPHER_FILE");
        if (!file || file->empty()) return std::make_shared<const Cloud115Cipher>();
        auto text = read_utf8_file(*file);
        if (!text) {
            TV_WARN(kTarget, "115 cipher constants not read: {}", text.error().display());
            return std::make_shared<const Cloud115Cipher>();
        }
        auto cipher = parse_cloud115_cipher(*text);
        if (!cipher) {
            TV_WARN(kTarget, "115 cipher constants not read: {}", cipher.error().display());
            return std::make_shared<const Cloud115Cipher>();
        }
        return std::make_shared<const Cloud115Cipher>(std::move(*cipher));
    }();
    return constants;
}

std::string random_alphanumeric_key() {
    std::string key;
    key.reserve(kPerRequestKeySize);
    while (key.size() < kPerRequestKeySize) {
        std::uint32_t draw = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw) != 1) continue;
        // The top six bits give 0 to 63.
        const std::uint32_t v = draw >> 26;
        // The alphabet has 62 characters, so 62 and 63 are drawn again. Taking them modulo 62
        // would make A and B twice as likely as the others.
        if (v >= kKeyAlphabet.size()) continue;
        key += kKeyAlphabet[v];
    }
    return key;
}

// Mixes each seed byte with two table bytes, one index walking up in steps of n and the other
// down. For n = 4, byte 1 is (table[4] + seed[1]) ^ table[8], and byte 3 is (table[12] + seed[3])
// ^ table[0]. The caller must pass at least n seed bytes and a table of more than n * (n - 1)
// bytes; neither is checked here.
ByteVector derive_xor_key(std::span<const std::uint8_t> seed, std::size_t n, std::span<const std::uint8_t> table) {
    ByteVector key(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The inner cast wraps the sum to one byte before the XOR: 200 + 100 becomes 44.
        key[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(table[n * i] + seed[i]) ^
                                           table[n * (n - 1) - n * i]);
    }
    return key;
}

// Masks in place, and a second call with the same key restores the bytes. The first size % 4 bytes
// are masked on their own, then the key starts again from its first byte: with 10 bytes and a
// 4-byte key, bytes 0 and 1 use key bytes 0 and 1, and byte 2 uses key byte 0 again.
void xor_with_key(std::span<std::uint8_t> buffer, std::span<const std::uint8_t> key) {
    if (key.empty()) return;
    const std::size_t head = buffer.size() % 4;
    for (std::size_t i = 0; i < head; ++i) buffer[i] ^= key[i % key.size()];
    for (std::size_t j = 0; head + j < buffer.size(); ++j) buffer[head + j] ^= key[j % key.size()];
}

// Builds key + masked payload, cuts it into pieces, enciphers each with RSA and returns the joined
// blocks as base64. The key itself is not masked, so whoever holds the private key can read it
// first and derive the mask from it.
Result<std::string> rsa_encrypt_with_public_key(std::span<const std::uint8_t> payload, std::string_view key,
                                                const Cloud115Cipher& cipher) {
    if (key.size() != kPerRequestKeySize) return fail(ErrorKind::InvalidInput, "the per-request key must be 16 bytes");
    if (auto ok = require_size(cipher.derivation_table, kTableSize, "derivation_table"); !ok) return fail(ok.error());
    if (auto ok = require_size(cipher.xor_key, kXorKeySize, "xor_key"); !ok) return fail(ok.error());
    auto public_key = read_public_key(cipher);
    if (!public_key) return fail(std::move(public_key.error()));

    ByteVector buffer = to_bytes(key);
    buffer.insert(buffer.end(), payload.begin(), payload.end());
    // A view into buffer past the key, so the steps below change the payload only. The buffer must
    // not grow while the view is in use.
    const std::span<std::uint8_t> data = std::span(buffer).subspan(key.size());
    // Mask, reverse, mask again: the order matters, because the peer has to undo the steps
    // backwards. The first mask comes from the first four bytes of the per-request key, the second
    // is the fixed 12-byte constant.
    xor_with_key(data, derive_xor_key(std::span(buffer).first(4), 4, cipher.derivation_table));
    std::reverse(data.begin(), data.end());
    xor_with_key(data, cipher.xor_key);

    const std::size_t block = static_cast<std::size_t>(EVP_PKEY_get_size(public_key->get()));
    if (block <= 11) return fail(ErrorKind::InvalidData, "invalid public key modulus too small");
    // PKCS#1 v1.5 padding takes at least 11 bytes of a block. With a 1024-bit key a block is 128
    // bytes and a piece 117, so a 200-byte payload plus its key, 216 bytes, becomes pieces of 117
    // and 99 and 256 bytes of output.
    const std::size_t piece = block - 11;
    ByteVector enciphered;
    for (std::size_t at = 0; at < buffer.size(); at += piece) {
        const std::size_t length = std::min(piece, buffer.size() - at);
        std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(public_key->get(), nullptr));
        // Goes in as the room in `out` and comes back as the number of bytes written.
        std::size_t out_length = block;
        ByteVector out(block);
        if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
            EVP_PKEY_encrypt(ctx.get(), out.data(), &out_length, buffer.data() + at, length) <= 0) {
            return fail(ErrorKind::InvalidData, "encrypt error " + openssl_text("rsa encryption failed"));
        }
        // Left-padded with zeros to the block size.
        enciphered.insert(enciphered.end(), block - out_length, 0);
        enciphered.insert(enciphered.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_length));
    }
    return base64_encode(enciphered);
}

// Opens a reply by raising each block to the public exponent, which recovers what was made with
// the private one. `key` must be the per-request key of the matching request: a different one
// still unmasks without an error, but to wrong bytes.
Result<ByteVector> rsa_decode_pubkey(std::string_view text, std::string_view key, const Cloud115Cipher& cipher) {
    if (key.size() != kPerRequestKeySize) return fail(ErrorKind::InvalidInput, "the per-request key must be 16 bytes");
    if (auto ok = require_size(cipher.derivation_table, kTableSize, "derivation_table"); !ok) return fail(ok.error());
    auto public_key = read_public_key(cipher);
    if (!public_key) return fail(std::move(public_key.error()));
    auto bytes = base64_decode(text);
    if (!bytes) return fail(std::move(bytes.error()));

    // OpenSSL allocates a number when the pointer it is given is null. The second call may fail
    // after the first has allocated, so the failure path frees both; BN_free accepts null.
    BIGNUM* raw_n = nullptr;
    BIGNUM* raw_e = nullptr;
    if (EVP_PKEY_get_bn_param(public_key->get(), OSSL_PKEY_PARAM_RSA_N, &raw_n) != 1 ||
        EVP_PKEY_get_bn_param(public_key->get(), OSSL_PKEY_PARAM_RSA_E, &raw_e) != 1) {
        BN_free(raw_n);
        BN_free(raw_e);
        return fail(ErrorKind::InvalidData, "invalid public key " + openssl_text("no modulus"));
    }
    const BnPtr modulus(raw_n);
    const BnPtr exponent(raw_e);
    const std::unique_ptr<BN_CTX, BnCtxFree> bn_ctx(BN_CTX_new());
    const std::size_t block = static_cast<std::size_t>(BN_num_bytes(modulus.get()));

    ByteVector joined;
    for (std::size_t at = 0; at < bytes->size(); at += block) {
        const std::size_t length = std::min(block, bytes->size() - at);
        BnPtr c(BN_bin2bn(bytes->data() + at, static_cast<int>(length), nullptr));
        BnPtr m(BN_new());
        if (!c || !m || !bn_ctx) return fail(ErrorKind::OutOfMemory, "out of memory");
        // RSA is defined only for values below the modulus, so a larger block can't be a genuine
        // one.
        if (BN_cmp(c.get(), modulus.get()) >= 0) {
            return fail(ErrorKind::InvalidData, "invalid public key message representative out of range");
        }
        if (BN_mod_exp(m.get(), c.get(), exponent.get(), modulus.get(), bn_ctx.get()) != 1) {
            return fail(ErrorKind::InvalidData, "invalid public key " + openssl_text("modular exponentiation failed"));
        }
        // A big number has no leading zero bytes, so the 00 that starts a PKCS#1 block is already
        // gone and the plain text begins with the block type.
        ByteVector plain(static_cast<std::size_t>(BN_num_bytes(m.get())));
        BN_bn2bin(m.get(), plain.data());
        // The value zero takes no bytes at all. One zero byte stands in for it, so the block adds
        // nothing instead of failing the search below.
        if (plain.empty()) plain.push_back(0);
        // The first zero byte ends the padding: 01 FF FF 00 41 42 yields 41 42. The padding bytes
        // before it are not checked.
        const auto zero = std::find(plain.begin(), plain.end(), std::uint8_t{0});
        if (zero == plain.end()) return fail(ErrorKind::GeneralFailure, "failed in rsa_decode_pubkey");
        joined.insert(joined.end(), zero + 1, plain.end());
    }
    // The joined text starts with a 16-byte seed for the first mask. Exactly 16 bytes are accepted
    // and give an empty result.
    if (joined.size() < kPerRequestKeySize) return fail(ErrorKind::InvalidData, "rsa_decode_pubkey data too short");

    const std::span<const std::uint8_t> seed = std::span(joined).first(kPerRequestKeySize);
    ByteVector rest(joined.begin() + kPerRequestKeySize, joined.end());
    // Runs the request's steps in mirror order: a 12-byte mask first, then the reversal, then the
    // 4-byte mask from the per-request key. The 12-byte mask is derived from the seed in the
    // reply, not from cipher.xor_key.
    xor_with_key(rest, derive_xor_key(seed, 12, cipher.derivation_table));
    std::reverse(rest.begin(), rest.end());
    const ByteVector request_key = to_bytes(key);
    xor_with_key(rest, derive_xor_key(request_key, 4, cipher.derivation_table));
    return rest;
}

// Deciphers with AES-128-CBC, then unpacks a chain of LZ4 blocks, each preceded by its packed
// length in two bytes. The last 12 bytes of the reply are left out of both steps.
Result<ByteVector> ec_decode(std::span<const std::uint8_t> reply, const Cloud115Cipher& cipher) {
    const std::string_view as_text(reinterpret_cast<const char*>(reply.data()), reply.size());
    if (reply.size() < 13) return fail(ErrorKind::InvalidData, "ec_decode data too short: " + utf8_lossy(as_text));
    if (auto ok = require_size(cipher.ec_key, kEcKeySize, "ec_key"); !ok) return fail(ok.error());
    if (auto ok = require_size(cipher.ec_iv, kEcKeySize, "ec_iv"); !ok) return fail(ok.error());
    const std::size_t m = reply.size() - 12;
    // CBC without padding works on whole 16-byte blocks: a reply of 44 bytes leaves 32 and passes,
    // one of 45 leaves 33 and is refused.
    if (m % 16 != 0) {
        return fail(ErrorKind::InvalidData, "ec_decode error " +
                                                CoreError(ErrorKind::InvalidData, "invalid data").diagnostic() + " " +
                                                utf8_lossy(as_text));
    }
    // EVP_DecryptUpdate may need room for one block more than its input, hence the extra 16 bytes.
    ByteVector plain(m + 16);
    int written = 0;
    int final_written = 0;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // Padding is switched off, so OpenSSL neither checks nor strips the tail; the loop below finds
    // the end of the data by itself.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, cipher.ec_key.data(), cipher.ec_iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &written, reply.data(), static_cast<int>(m)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_written) != 1) {
        return fail(ErrorKind::InvalidData, "ec_decode error " + openssl_text("decryption failed"));
    }
    plain.resize(static_cast<std::size_t>(written + final_written));

    ByteVector result;
    std::vector<char> chunk(kLz4ChunkLimit);
    std::size_t n = 0;
    // A single byte left over can't hold a length and ends the loop without an error.
    while (n + 2 <= m) {
        // The length is little-endian: bytes 34 12 mean 0x1234, or 4660.
        const std::size_t q = static_cast<std::size_t>(plain[n]) | (static_cast<std::size_t>(plain[n + 1]) << 8);
        // A zero length marks the end of the chain, and whatever follows it is ignored.
        if (q == 0) break;
        // The block must lie within the deciphered bytes: with m = 32 and n = 0, a length of 30
        // fits and 31 is refused.
        if (n + 2 + q > m) return fail(ErrorKind::InvalidData, "Payload size exceeds data length");
        // Each block is unpacked on its own into the same buffer. The result is negative for a
        // malformed block or one that would exceed the limit, and LZ4 doesn't write past the
        // buffer in either case.
        const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(plain.data() + n + 2), chunk.data(),
                                                 static_cast<int>(q), kLz4ChunkLimit);
        if (produced < 0) {
            return fail(ErrorKind::InvalidData,
                        "Decompression error: malformed block or output beyond 65536 bytes (lz4 error " +
                            std::to_string(-produced) + ")");
        }
        result.insert(result.end(), chunk.begin(), chunk.begin() + produced);
        n += 2 + q;
    }
    return result;
}

// Puts v into a copy of the 44-byte block, masks it, and appends a CRC-32 of salt and block. The
// 48 bytes give 64 base64 characters without padding.
Result<std::string> build_k_ec_token(std::uint32_t v, const Cloud115Cipher& cipher) {
    if (cipher.token_salt.size() != kTokenSaltSize) return fail(missing_constant("token_salt"));
    if (auto ok = require_size(cipher.token_block, kTokenBlockSize, "token_block"); !ok) return fail(ok.error());
    ByteVector block = cipher.token_block;
    // Least significant byte first: 0x01020304 is stored as 04 03 02 01 in bytes 20 to 23.
    for (int i = 0; i < 4; ++i) block[20 + i] = static_cast<std::uint8_t>(v >> (8 * i));
    std::array<std::uint32_t, 2> masks{};
    // Repeated until the generator delivers, so the masks are never left at their initial zeros by
    // a failed call.
    while (RAND_bytes(reinterpret_cast<unsigned char*>(masks.data()), sizeof masks) != 1) {
    }
    // One random byte masks bytes 0 to 23, v included, and another masks the rest. Only the low
    // byte of each 32-bit draw is used.
    for (std::size_t i = 0; i < 24; ++i) block[i] ^= static_cast<std::uint8_t>(masks[0] & 0xFF);
    for (std::size_t i = 24; i < kTokenBlockSize; ++i) block[i] ^= static_cast<std::uint8_t>(masks[1] & 0xFF);
    boost::crc_32_type crc;
    // The sum covers the salt and then the block as masked, so it has to be taken after the masks
    // are applied. The salt enters the sum but not the output.
    crc.process_bytes(cipher.token_salt.data(), cipher.token_salt.size());
    crc.process_bytes(block.data(), block.size());
    const std::uint32_t sum = crc.checksum();
    // The checksum is appended least significant byte first, like v, and is not masked.
    for (int i = 0; i < 4; ++i) block.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
    return base64_encode(block);
}

}  // namespace cloudapi::storages::api115
