/*
 * Pure text rules for names and sizes, with no shared state. A rename compares the extensions of
 * the stored and the new name to decide on a suffix. Escape decoding reads hex digits into a code
 * and writes it as UTF-8, giving up on the first bad escape. Size parsing splits a number from its
 * unit letter and clamps the result.
 */
#include "storages/api115_open/entry_rules.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace cloudapi::storages::api115_open {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Callers pass two or four digits, so the code stays at or below 0xFFFF and cannot overflow.
std::optional<std::uint32_t> hex_code(std::string_view digits) {
    std::uint32_t code = 0;
    for (char c : digits) {
        const int value = hex_value(c);
        if (value < 0) return std::nullopt;
        code = code * 16 + static_cast<std::uint32_t>(value);
    }
    return code;
}

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        // Three bytes are enough for codes up to 0xFFFF: 0x4E2D becomes E4 B8 AD.
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::optional<std::string_view> name_extension(std::string_view name) {
    if (name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    // A view into the caller's text, which must outlive it. "a.tar.gz" gives "gz", while "a."
    // gives an empty extension rather than none.
    return name.substr(dot + 1);
}

std::string stored_rename(bool is_dir, std::string_view original_name, std::string_view new_name) {
    std::string stored(new_name);
    if (is_dir) return stored;
    const auto old_extension = name_extension(original_name);
    const auto new_extension = name_extension(new_name);
    if (!old_extension) {
        // Without a stored extension, a dot in the new name is marked: "notes" renamed to "v1.2"
        // stores "v1.2**.".
        if (new_extension) stored += "**.";
        return stored;
    }
    // The comparison is case-sensitive: "a.txt" renamed to "b.TXT" stores "b.TXT**..txt", but
    // renamed to "b.txt" it stores "b.txt".
    if (new_extension && *new_extension == *old_extension) return stored;
    stored += "**..";
    stored += *old_extension;
    return stored;
}

std::optional<std::string> decode_backslash_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps onto the escape letter; a backslash at the very end has none and fails the whole
        // text.
        if (++i >= text.size()) return std::nullopt;
        switch (text[i]) {
            case '"': out += '"'; break;
            case '\'': out += '\''; break;
            case '\\': out += '\\'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u':
            case 'x': {
                const std::size_t width = text[i] == 'u' ? 4 : 2;
                if (i + 1 + width > text.size()) return std::nullopt;
                auto code = hex_code(text.substr(i + 1, width));
                // Surrogate halves are no characters.
                if (!code || (*code >= 0xD800 && *code <= 0xDFFF)) return std::nullopt;
                append_utf8(out, *code);
                // Stops on the last digit, as the loop's own increment moves past it.
                i += width;
                break;
            }
            default: return std::nullopt;
        }
    }
    return out;
}

std::uint64_t folder_size_bytes(std::string_view text) {
    std::size_t run = 0;
    while (run < text.size() && ((text[run] >= '0' && text[run] <= '9') || text[run] == '.')) ++run;
    double number = 0.0;
    if (run > 0) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + run, number, std::chars_format::fixed);
        // The whole run must parse: "1.2.3M" stops at the second point and counts as 0.
        if (ec != std::errc{} || end != text.data() + run) number = 0.0;
    }
    double factor = 1.0;
    if (run < text.size()) {
        // Only the character right after the number counts: "1.5GB" gives 1.5 * 2^30 = 1610612736,
        // but "1.5 GB" meets the space, keeps factor 1 and gives 1.
        switch (text[run]) {
            case 'K': case 'k': factor = 1024.0; break;
            case 'M': case 'm': factor = 1048576.0; break;
            case 'G': case 'g': factor = 1073741824.0; break;
            case 'T': case 't': factor = 1099511627776.0; break;
            case 'P': case 'p': factor = 1125899906842624.0; break;
            default: break;
        }
    }
    const double bytes = number * factor;
    if (std::isnan(bytes) || bytes <= 0.0) return 0;
    // The bound is 2^64, the first value the cast below could not hold.
    if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(bytes);
}

}  // namespace cloudapi::storages::api115_open
