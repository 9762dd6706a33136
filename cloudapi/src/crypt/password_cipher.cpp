/*
 * Encrypts and decrypts data with AES-256-CBC under a password, and holds the base64 and MD5
 * helpers for text forms. Both directions derive a key and IV from the password and salt and then
 * make one pass of the cipher; the base64 variants encode after encrypting and decode before
 * decrypting. The salt is not part of the output, so the caller must keep it and pass the same one
 * to decrypt.
 */
#include "crypt/password_cipher.hpp"

#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace cloudapi::crypt {

using kit::ErrorKind;
using kit::Result;
using kit::base64_decode_error;
using kit::fail;

namespace {

constexpr int kIterations = 1000;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// 32 bytes of AES-256 key followed by 16 bytes of IV, the split run_cipher relies on.
struct KeyIv {
    std::array<unsigned char, 48> bytes{};
};

// Key and IV come from one derivation, so the same password and salt also repeat the IV. A fresh
// salt for each encryption keeps equal plaintexts from giving equal ciphertexts.
Result<KeyIv> derive_key(std::string_view password, const Salt& salt) {
    KeyIv out;
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                               static_cast<int>(salt.size()), kIterations,
                               static_cast<int>(out.bytes.size()), out.bytes.data()) != 1) {
        return fail(ErrorKind::GeneralFailure, "key derivation failed");
    }
    return out;
}

// One pass of AES-256-CBC; nullopt when OpenSSL refuses (bad padding on decryption).
std::optional<std::vector<std::uint8_t>> run_cipher(std::span<const std::uint8_t> input,
                                                    const KeyIv& key, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.bytes.data(),
                          key.bytes.data() + 32, encrypt ? 1 : 0) != 1) {
        return std::nullopt;
    }
    // Padding adds 1 to 16 bytes, so 16 spare bytes are enough: an input of 16 bytes encrypts to
    // 32.
    std::vector<std::uint8_t> out(input.size() + 16);
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, input.data(),
                         static_cast<int>(input.size())) != 1) {
        return std::nullopt;
    }
    int tail = 0;
    // On decryption this step checks the padding, which a wrong key can pass by chance. A result
    // is therefore no proof of the right password, and callers who need one must check the plain
    // bytes.
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(written + tail));
    return out;
}

// Gives -1 for a character outside the alphabet, '=' included.
int alphabet_index(char c) {
    const auto at = kAlphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

Result<std::vector<std::uint8_t>> password_aes_encrypt(std::span<const std::uint8_t> plain,
                                                       std::string_view password, const Salt& salt) {
    auto key = derive_key(password, salt);
    if (!key) return fail(key.error());
    auto out = run_cipher(plain, *key, true);
    if (!out) return fail(ErrorKind::GeneralFailure, "encryption failed");
    return std::move(*out);
}

Result<std::vector<std::uint8_t>> password_aes_decrypt(std::span<const std::uint8_t> cipher,
                                                       std::string_view password, const Salt& salt) {
    // Padded CBC output is never empty and always fills whole 16-byte blocks, so other lengths are
    // refused before the key derivation is paid for.
    if (cipher.empty() || cipher.size() % 16 != 0) return fail(ErrorKind::InvalidData, "invalid data");
    auto key = derive_key(password, salt);
    if (!key) return fail(key.error());
    auto out = run_cipher(cipher, *key, false);
    if (!out) return fail(ErrorKind::InvalidData, "invalid data");
    return std::move(*out);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Missing bytes count as zero bits. The single byte 0x4D gives n = 0x4D0000, whose first
        // two groups are 19 and 16, so the text is "TQ==".
        const unsigned n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return fail(base64_decode_error("invalid length"));
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding is recognised only at the end of the last group. An '=' anywhere else is looked
        // up like other characters and reported as an invalid symbol at its offset.
        const std::size_t pad = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
        unsigned n = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            // Stays 0 for a padded position, so that n holds 24 bits for each group and the byte
            // shifts below fit all cases.
            int v = 0;
            if (j < 4 - pad) {
                v = alphabet_index(text[i + j]);
                if (v < 0) {
                    return fail(base64_decode_error(fmt::format("invalid symbol at offset {}", i + j)));
                }
            }
            n = (n << 6) | static_cast<unsigned>(v);
        }
        // The bits that padding leaves unused must be zero, so that two texts never decode to the
        // same bytes: "TQ==" passes, while "TR==" gives n = 0x4D1000 and is refused.
        if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) {
            return fail(base64_decode_error("invalid last symbol"));
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

Result<std::string> password_encrypt_base64(std::span<const std::uint8_t> plain,
                                            std::string_view password, const Salt& salt) {
    auto cipher = password_aes_encrypt(plain, password, salt);
    if (!cipher) return fail(cipher.error());
    return base64_encode(*cipher);
}

Result<std::vector<std::uint8_t>> password_decrypt_base64(std::string_view text,
                                                          std::string_view password, const Salt& salt) {
    // Malformed base64 keeps its own error and fails before a key is derived.
    auto cipher = base64_decode(text);
    if (!cipher) return fail(cipher.error());
    return password_aes_decrypt(*cipher, password, salt);
}

std::string md5_hex(std::span<const std::uint8_t> bytes, bool upper_case) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // Two digits for each byte, leading zero included, so the 16 bytes of an MD5 digest give
        // 32 characters.
        out += upper_case ? fmt::format("{:02X}", digest[i]) : fmt::format("{:02x}", digest[i]);
    }
    return out;
}

std::string md5_hex_string(std::span<const std::uint8_t> bytes) {
    return md5_hex(bytes, false);
}

// A view without a copy: the text must outlive the span.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace cloudapi::crypt
