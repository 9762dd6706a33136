/*
 * Converts between bytes and text through a small bit buffer: packing takes 14 bits at a time out
 * of it, unpacking puts them back and takes out 8. Bits left over after the last full character go
 * into the high bits of one more character, and the marker after it tells unpacking how many there
 * are.
 */
#include "crypt/base_utf8.hpp"

#include "kit/utf8.hpp"

namespace cloudapi::crypt {

using kit::append_utf8;

namespace {

// The code points of a UTF-8 text; an invalid sequence yields U+FFFD for its
// first byte, which carries no bits.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // Keeps the payload bits of the lead byte: for length 3 the mask is 0xFF >> 4 = 0x0F, so
        // 0xE4 gives 4.
        char32_t c = length == 1 ? b0 : b0 & (0xFF >> (length + 1));
        bool valid = true;
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            c = (c << 6) | (b & 0x3F);
        }
        if (!valid) {
            out.push_back(0xFFFD);
            // Steps over one byte only, so that the next byte can still start a valid sequence.
            ++i;
            continue;
        }
        out.push_back(c);
        i += length;
    }
    return out;
}

bool packed(char32_t c) { return c >= kPackBase && c < kPackBase + (1u << kPackBits); }

}  // namespace

std::string pack_base_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() * 8 / kPackBits + 2) * 3);
    std::uint32_t buffer = 0;
    std::uint32_t held = 0;
    for (const std::uint8_t byte : bytes) {
        buffer = (buffer << 8) | byte;
        held += 8;
        if (held >= kPackBits) {
            held -= kPackBits;
            append_utf8(out, kPackBase + ((buffer >> held) & ((1u << kPackBits) - 1)));
        }
        // Drops the bits already written. At most 13 remain, so the next byte brings the buffer to
        // 21 bits and it cannot overflow.
        buffer &= (1u << held) - 1;
    }
    if (held > 0) {
        // A single byte 0xFF leaves 8 bits: 0xFF << 6 = 0x3FC0 gives U+8DC0, and the marker is
        // U+4E00 + 5. Unpacking reads m = 5, hence 8 bits and a shift of 6.
        append_utf8(out, kPackBase + (buffer << (kPackBits - held)));
        append_utf8(out, kPackBase + (13 - held));
    }
    return out;
}

std::vector<std::uint8_t> unpack_base_utf8(std::string_view text) {
    const std::vector<char32_t> chars = code_points(text);
    std::size_t data_end = chars.size();
    std::uint32_t last_bits = kPackBits;
    std::uint32_t last_shift = 0;
    if (!chars.empty() && chars.back() >= kPackBase && chars.back() <= kMarkerLast) {
        const std::uint32_t m = chars.back() - kPackBase;
        --data_end;
        last_bits = 13 - m;
        last_shift = m + 1;
    }
    std::vector<std::uint8_t> out;
    std::uint32_t buffer = 0;
    std::uint32_t held = 0;
    for (std::size_t i = 0; i < data_end; ++i) {
        if (!packed(chars[i])) continue;
        std::uint32_t value = chars[i] - kPackBase;
        std::uint32_t bits = kPackBits;
        // Only the character right before a marker is partly filled.
        if (i + 1 == data_end && data_end != chars.size()) {
            value >>= last_shift;
            bits = last_bits;
        }
        buffer = (buffer << bits) | value;
        held += bits;
        while (held >= 8) {
            held -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> held));
        }
        buffer &= (1u << held) - 1;
    }
    return out;
}

bool packs_ambiguously(std::span<const std::uint8_t> bytes) {
    // Only a multiple of 7 bytes leaves no bits over (56 = 4 * 14), so a second-to-last byte
    // exists below.
    if (bytes.empty() || (bytes.size() * 8) % kPackBits != 0) return false;
    // The last character holds the last 14 bits: the low 6 bits of the
    // second-to-last byte and the whole last byte.
    const std::uint32_t last = ((bytes[bytes.size() - 2] & 0x3Fu) << 8) | bytes.back();
    return last <= 13;
}

}  // namespace cloudapi::crypt
