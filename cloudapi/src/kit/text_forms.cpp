/*
 * Builds quoted debug text by decoding one UTF-8 sequence at a time and either copying its bytes
 * or writing an escape. A decoded length of 0 marks an invalid byte, which is escaped alone before
 * decoding resumes at the next one. The optional form wraps the same quoting.
 */
#include "text_forms.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace cloudapi::kit {

namespace {

// Length of the valid UTF-8 sequence at the start of `s` and its code
// point, or 0 when the bytes there are not valid UTF-8 (overlong forms,
// surrogates and values past U+10FFFF count as invalid).
std::size_t decode_utf8(std::string_view s, char32_t& cp) {
    // Reads the first byte unchecked, so `s` must not be empty; the caller's loop ensures that.
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        // `min` is the smallest code point that needs this length. The bytes C0 80 decode to 0,
        // below 0x80, and are rejected as overlong.
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < len) {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: C3 A4 gives 3, then 3 * 64 + 36 = 228, which is
        // "ä".
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        char32_t cp = 0;
        std::size_t len = decode_utf8(text, cp);
        if (len == 0) {
            out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text[0]));
            // Skips one byte only, so valid text after it survives: FF followed by "a" shows as
            // \x{ff}a.
            text.remove_prefix(1);
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                } else {
                    out.append(text.substr(0, len));
                }
        }
        text.remove_prefix(len);
    }
    out += '"';
    return out;
}

std::string debug_optional(const std::optional<std::string>& value) {
    // The second argument selects the template overload, so this does not call itself.
    return debug_optional(value, [](const std::string& v) { return debug_quoted(v); });
}

}  // namespace cloudapi::kit
