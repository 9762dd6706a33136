/*
 * Splits a Basic authorization value into user and password, giving nothing as soon as one step
 * fails.
 */
#include "web/dav_share/basic_credentials.hpp"

#include "crypt/password_cipher.hpp"
#include "kit/utf8.hpp"

namespace cloudapi::web::dav_share {

using crypt::base64_decode;
using kit::is_valid_utf8;

std::optional<BasicCredentials> parse_basic_credentials(std::string_view value) {
    if (value.size() < 6) return std::nullopt;
    for (std::size_t i = 0; i < 5; ++i) {
        // Setting bit 0x20 lowers an ASCII capital: "B" is 0x42 and becomes 0x62, "b".
        if ((value[i] | 0x20) != "basic"[i]) return std::nullopt;
    }
    if (value[5] != ' ') return std::nullopt;
    std::string_view encoded = value.substr(6);
    while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
    if (encoded.empty()) return std::nullopt;
    auto decoded = base64_decode(encoded);
    if (!decoded) return std::nullopt;
    std::string text(decoded->begin(), decoded->end());
    if (!is_valid_utf8(text)) return std::nullopt;
    // Only the first colon splits: "a:b:c" gives user "a" and password "b:c", and ":" alone gives
    // two empty texts.
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return BasicCredentials{text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace cloudapi::web::dav_share
