/*
 * Turns a Range header and a file size into the bytes to send. The text is peeled from the left,
 * unit, "=", then the two numbers around the dash, and any piece that does not parse gives the
 * whole file. Only a well-formed range is compared with the size, so bad syntax never yields
 * Unsatisfiable.
 */
#include "net/http/byte_range.hpp"

#include <charconv>
#include <optional>

namespace cloudapi::net::http {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Digits only; overflow or anything else fails.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses text with something after the number, such as "12x"; from_chars itself
    // takes no sign for an unsigned value.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Checks a prefix only: "bytesx=0-1" passes here and is turned down by the caller's test for "=".
bool starts_with_unit(std::string_view text) {
    constexpr std::string_view unit = "bytes";
    if (text.size() < unit.size()) {
        return false;
    }
    for (std::size_t i = 0; i < unit.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != unit[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

ByteRange evaluate_range(std::string_view header, std::uint64_t size) {
    const ByteRange whole;
    const ByteRange unsatisfiable{ByteRange::Kind::Unsatisfiable};
    header = trim(header);
    if (!starts_with_unit(header)) {
        return whole;
    }
    header.remove_prefix(5);
    header = trim(header);
    if (header.empty() || header.front() != '=') {
        return whole;
    }
    std::string_view spec = trim(header.substr(1));
    if (spec.find(',') != std::string_view::npos) {
        return whole;
    }
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) {
        return whole;
    }
    std::string_view first_text = trim(spec.substr(0, dash));
    std::string_view last_text = trim(spec.substr(dash + 1));
    if (first_text.empty()) {
        auto suffix = parse_number(last_text);
        if (!suffix) {
            return whole;
        }
        if (*suffix == 0 || size == 0) {
            return unsatisfiable;
        }
        // A suffix longer than the file means all of it: 500 of 1000 bytes gives 500..999, 500 of
        // 200 bytes gives 0..199.
        std::uint64_t length = *suffix < size ? *suffix : size;
        return ByteRange{ByteRange::Kind::Partial, size - length, size - 1};
    }
    auto first = parse_number(first_text);
    if (!first) {
        return whole;
    }
    // An open end starts as the largest value and is cut to the last byte below: "500-" of 1000
    // bytes gives 500..999.
    std::uint64_t last = UINT64_MAX;
    if (!last_text.empty()) {
        auto parsed = parse_number(last_text);
        if (!parsed || *parsed < *first) {
            return whole;
        }
        last = *parsed;
    }
    // This also catches a size of 0, so size - 1 below cannot wrap around.
    if (*first >= size) {
        return unsatisfiable;
    }
    return ByteRange{ByteRange::Kind::Partial, *first, last < size ? last : size - 1};
}

}  // namespace cloudapi::net::http
