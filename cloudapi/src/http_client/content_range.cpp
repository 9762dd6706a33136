/*
 * Parses a Content-Range value from left to right. The helpers share one view of the text: each
 * looks at its front and, on a match, cuts off what it took, so the order of the calls is the
 * grammar accepted. A value with text left over at the end is refused.
 */
#include "http_client/content_range.hpp"

#include <charconv>

namespace cloudapi::http_client {

namespace {

std::optional<std::uint64_t> take_number(std::string_view& text) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number above the 64-bit range is refused here, not wrapped or cut short.
    if (ec != std::errc{}) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

bool take(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
    constexpr std::string_view kUnit = "bytes";
    if (!value.starts_with(kUnit)) return std::nullopt;
    value.remove_prefix(kUnit.size());
    if (value.empty() || (value.front() != ' ' && value.front() != '\t')) return std::nullopt;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    ContentRange out;
    if (take(value, '*')) {
        if (!take(value, '/')) return std::nullopt;
        out.total = take_number(value);
        if (!out.total || !value.empty()) return std::nullopt;
        return out;
    }
    out.first = take_number(value);
    if (!out.first || !take(value, '-')) return std::nullopt;
    out.last = take_number(value);
    if (!out.last || *out.first > *out.last || !take(value, '/')) return std::nullopt;
    if (take(value, '*')) return value.empty() ? std::optional(out) : std::nullopt;
    out.total = take_number(value);
    // last is inclusive, so it must stay below total: "bytes 0-99/100" passes, "bytes 0-100/100"
    // does not.
    if (!out.total || !value.empty() || *out.last >= *out.total) return std::nullopt;
    return out;
}

}  // namespace cloudapi::http_client
