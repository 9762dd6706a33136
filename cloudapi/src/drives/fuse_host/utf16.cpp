/*
 * Converts names between UTF-8 and UTF-16 one code point at a time, writing code points from
 * 0x10000 up as surrogate pairs. The two directions treat bad input differently: UTF-8 is repaired
 * before decoding, while UTF-16 is checked unit by unit as it is read.
 */
#include "drives/fuse_host/utf16.hpp"

#include <cstdint>

#include "kit/utf8.hpp"

namespace cloudapi::drives::fuse_host {

using kit::append_utf8;
using kit::utf8_lossy;

namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
    // The decoder below checks neither lengths nor continuation bytes; it relies on this step to
    // leave only well-formed sequences. The byte count is also enough to reserve, as no sequence
    // yields more units than it has bytes.
    const std::string clean = utf8_lossy(text);
    std::u16string out;
    out.reserve(clean.size());
    for (std::size_t i = 0; i < clean.size();) {
        const auto lead = static_cast<unsigned char>(clean[i]);
        char32_t cp = 0;
        std::size_t extra = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if (lead < 0xE0) {
            cp = lead & 0x1F;
            extra = 1;
        } else if (lead < 0xF0) {
            cp = lead & 0x0F;
            extra = 2;
        } else {
            cp = lead & 0x07;
            extra = 3;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(clean[i + k]) & 0x3F);
        }
        i += extra + 1;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600: the upper ten bits 0x3D give 0xD83D, the lower ten 0x200 give
            // 0xDE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit < 0xDC00) {
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
                const char32_t cp =
                    0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                append_utf8(out, cp);
                ++i;
            } else {
                // Only the lone high surrogate is replaced; the unit after it is not skipped and
                // is converted in the next round.
                append_utf8(out, kReplacement);
            }
        } else if (unit >= 0xDC00 && unit < 0xE000) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

std::u16string_view terminated_view(const char16_t* name) {
    // A string view must not be built from a null pointer. The view owns nothing, so the name has
    // to outlive it.
    if (name == nullptr) return {};
    return std::u16string_view(name);
}

}  // namespace cloudapi::drives::fuse_host
