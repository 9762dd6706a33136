/*
 * Turns request data into the texts 189 requests carry: digests and ciphertext as upper-case hex,
 * parameters as one joined line, times as local date text. It also splits an entry id so the
 * upload code can tell a family folder from a personal one. The functions keep no state between
 * calls, and only the cipher can report a failure.
 */
#include "storages/api189/signing.hpp"

#include <ctime>
#include <memory>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace cloudapi::storages::api189 {

using kit::ErrorKind;
using kit::Result;
using kit::fail;

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Writes the high half of a byte first and always two digits, so 0x0A becomes "0A" and the length
// stays twice the byte count.
std::string upper_hex(const unsigned char* bytes, std::size_t size) {
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kUpperHex[bytes[i] >> 4]);
        out.push_back(kUpperHex[bytes[i] & 0x0f]);
    }
    return out;
}

}  // namespace

std::string hmac_sha1_hex(std::string_view message, std::string_view key) {
    // Sized for the largest digest the library produces; for SHA-1 length comes back as 20, which
    // gives the 40 digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    return upper_hex(digest, length);
}

std::string join_189_params(const Cloud189Params& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        // out is empty only before the first item, since each item adds at least "=". An empty map
        // therefore gives an empty text with no stray "&".
        if (!out.empty()) out.push_back('&');
        out += name;
        out.push_back('=');
        out += value;
    }
    return out;
}

Result<std::string> encrypt_189_params(std::string_view text, std::string_view secret) {
    // The cipher reads 16 key bytes from a bare pointer and is told no length, so a shorter secret
    // would be read past its end.
    if (secret.size() < 16) {
        return fail(ErrorKind::InvalidData, "the session secret is shorter than 16 bytes");
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // Padding adds 1 to 16 bytes, so 16 spare bytes always suffice: 5 bytes of text become 16, and
    // 16 bytes become 32.
    std::string out(text.size() + 16, '\0');
    int written = 0;
    int tail = 0;
    auto* data = reinterpret_cast<unsigned char*>(out.data());
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr,
                           reinterpret_cast<const unsigned char*>(secret.data()), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), data, &written, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), data + written, &tail) != 1) {
        return fail(ErrorKind::InvalidData, "the parameters could not be enciphered");
    }
    // Only the bytes the cipher wrote are converted. A 5-byte text has a 21-byte buffer but yields
    // 16 bytes, hence 32 digits.
    return upper_hex(data, static_cast<std::size_t>(written + tail));
}

std::string format_189_date(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    const std::size_t size = std::strftime(text, sizeof text, "%y-%m-%d%H:%M:%S", &local);
    return std::string(text, size);
}

Cloud189Id split_189_id(std::string_view id) {
    const auto first = id.find('_');
    if (first == std::string_view::npos) return Cloud189Id{std::string(id), std::nullopt};
    std::string_view rest = id.substr(first + 1);
    // Drops a third piece and anything after it. With no second "_" the whole rest stays, so "12_"
    // gives a family id that is present but empty.
    rest = rest.substr(0, rest.find('_'));
    return Cloud189Id{std::string(id.substr(0, first)), std::string(rest)};
}

}  // namespace cloudapi::storages::api189
