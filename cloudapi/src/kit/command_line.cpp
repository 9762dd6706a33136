/*
 * Cuts a command into pieces in one pass: decode_at yields a code point and its length,
 * is_white_space classifies it, and the splitter either copies the bytes or closes the current
 * piece.
 */
#include "kit/command_line.hpp"

#include <cstdint>

namespace cloudapi::kit {

namespace {

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes one UTF-8 sequence at `pos`; returns its code point and length, or
// U+FFFD and 1 for a byte that starts no valid sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    std::uint8_t lead = byte(pos);
    if (lead < 0x80) {
        return {lead, 1};
    }
    // A stray continuation byte (0x80 to 0xBF) gets 0 and counts as invalid, as does a sequence
    // cut off by the end.
    std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (len == 0 || pos + len > text.size()) {
        return {0xFFFD, 1};
    }
    // For E3 80 80 the mask is 0x0F: c goes 3, 0xC0, 0x3000, a white space.
    char32_t c = lead & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            return {0xFFFD, 1};
        }
        c = (c << 6) | (byte(pos + i) & 0x3F);
    }
    return {c, len};
}

}  // namespace

std::vector<std::string> split_at_unicode_whitespace(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    bool in_piece = false;
    for (std::size_t pos = 0; pos < text.size();) {
        auto [c, len] = decode_at(text, pos);
        if (is_white_space(c)) {
            if (in_piece) {
                pieces.push_back(std::move(current));
                current.clear();
                in_piece = false;
            }
        } else {
            // Copies the source bytes, not c, so an invalid byte survives unchanged.
            current.append(text.substr(pos, len));
            in_piece = true;
        }
        pos += len;
    }
    // The last piece may have no white space after it to close it.
    if (in_piece) {
        pieces.push_back(std::move(current));
    }
    return pieces;
}

}  // namespace cloudapi::kit
