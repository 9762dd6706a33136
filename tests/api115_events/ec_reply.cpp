/*
 * Builds enciphered replies for a fake host and checks the token that a request carries. ec_encode
 * lets ec_plain_chunks frame the payload as length-prefixed LZ4 blocks, enciphers that frame with
 * the caller's key and IV, and appends a fixed tail. The frame has to end on a 16-byte boundary,
 * because the cipher runs with padding switched off. The token check shares no state with the
 * encoding; compression and cipher failures throw, while a malformed token just gives false.
 */
#include "api115_events/ec_reply.hpp"

#include <memory>
#include <stdexcept>

#include <boost/crc.hpp>
#include <lz4.h>
#include <openssl/evp.h>

namespace cloudapi::testing {

std::string ec_plain_chunks(std::string_view payload, std::size_t piece) {
    std::string plain;
    for (std::size_t at = 0; at < payload.size(); at += piece) {
        const std::string_view part = payload.substr(at, piece);
        std::string block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(part.size()))), '\0');
        const int size = LZ4_compress_default(part.data(), block.data(), static_cast<int>(part.size()),
                                              static_cast<int>(block.size()));
        // LZ4 returns 0 on failure. The upper bound keeps the size within the two length bytes:
        // 300 is written as 2C 01.
        if (size <= 0 || size > 0xFFFF) throw std::runtime_error("lz4 compression failed");
        plain += static_cast<char>(size & 0xFF);
        plain += static_cast<char>(size >> 8);
        plain.append(block.data(), static_cast<std::size_t>(size));
    }
    plain.append(2, '\0');
    // The outer modulo adds nothing to a full block. A 15-byte LZ4 block makes 2 + 15 + 2 = 19
    // bytes, so 13 zeros bring it to 32.
    plain.append((16 - plain.size() % 16) % 16, '\0');
    return plain;
}

std::string ec_encode(const storages::api115::Cloud115Cipher& cipher, std::string_view payload) {
    const std::string plain = ec_plain_chunks(payload);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(plain.size() + 16, '\0');
    int written = 0;
    int last = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, cipher.ec_key.data(), cipher.ec_iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &last) != 1) {
        throw std::runtime_error("aes failed");
    }
    out.resize(static_cast<std::size_t>(written + last));
    out += "tail12bytes!";
    return out;
}

bool k_ec_token_valid(const storages::api115::Cloud115Cipher& cipher, std::string_view token) {
    if (token.size() != 64) return false;
    unsigned char raw[48] = {};
    if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(token.data()), 64) != 48) return false;
    boost::crc_32_type crc;
    crc.process_bytes(cipher.token_salt.data(), cipher.token_salt.size());
    crc.process_bytes(raw, 44);
    const std::uint32_t expected = crc.checksum();
    // The sum is read low byte first: 78 56 34 12 gives 0x12345678.
    const std::uint32_t sent = static_cast<std::uint32_t>(raw[44]) | static_cast<std::uint32_t>(raw[45]) << 8 |
                               static_cast<std::uint32_t>(raw[46]) << 16 | static_cast<std::uint32_t>(raw[47]) << 24;
    return expected == sent;
}

}  // namespace cloudapi::testing
