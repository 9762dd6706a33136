/*
 * Both the check and the lossy copy walk the input with next_sequence, dropping the bytes it
 * reports until none are left. The check stops at the first bad sequence, while the copy puts a
 * replacement in its place and goes on. Encoding a code point is a separate step that shares
 * nothing with them.
 */
#include "kit/utf8.hpp"

#include <cstddef>

namespace cloudapi::kit {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

struct Sequence {
    std::size_t length;  // bytes taken from the input
    bool valid;
};

// The sequence at the start of `bytes` (not empty). An invalid one covers the
// longest prefix that could have begun a valid sequence, at least one byte,
// so that it becomes a single U+FFFD. Overlong forms, surrogates and values
// beyond U+10FFFF are invalid.
Sequence next_sequence(std::string_view bytes) {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80) {
        return {1, true};
    }
    std::size_t expected = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only encode values below 0x80, which is overlong.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        expected = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        expected = 3;
        // Only the second byte has a narrowed range: E0 9F would be overlong (below U+0800), and
        // ED A0 would begin a surrogate.
        low = b0 == 0xE0 ? 0xA0 : 0x80;
        high = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        expected = 4;
        // F0 8F would be overlong (below U+10000), and F4 90 would pass U+10FFFF.
        low = b0 == 0xF0 ? 0x90 : 0x80;
        high = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {1, false};
    }
    std::size_t taken = 1;
    while (taken < expected && taken < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[taken]);
        const bool fits = taken == 1 ? (b >= low && b <= high) : is_continuation(b);
        // The byte that does not fit is not counted, so it starts the next sequence: E2 82 41
        // gives length 2, invalid, and then a valid "A".
        if (!fits) {
            break;
        }
        ++taken;
    }
    return {taken, taken == expected};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const Sequence sequence = next_sequence(bytes);
        if (!sequence.valid) {
            return false;
        }
        bytes.remove_prefix(sequence.length);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a first guess: a lone FF grows from one byte to three.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Sequence sequence = next_sequence(bytes);
        if (sequence.valid) {
            out.append(bytes.substr(0, sequence.length));
        } else {
            out += kReplacement;
        }
        bytes.remove_prefix(sequence.length);
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC becomes E2 82 AC: the top bits are 2, the middle six 02, the low six 2C.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace cloudapi::kit
