/*
 * Turns a Range header into one span of bytes. parse_ranges accepts or rejects the header as a
 * whole, then evaluate_stream_range lets each range overwrite the start, the end or both, and only
 * afterwards checks the result against the file size. Several ranges therefore never give several
 * parts: the last value set for each bound wins.
 */
#include "web/stream_range.hpp"

#include <charconv>
#include <limits>
#include <string>
#include <vector>

namespace cloudapi::web {

namespace {

// Stands for "no end given"; being the largest value, it is cut to the last byte by the same check
// as an end past the file.
constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits that fit 64 bits. For "5-10-20" the last position is "10-20",
    // where parsing stops at the dash, so the header counts as malformed and the whole file is
    // served.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct RangeSpec {
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;  // the suffix length when first is absent
};

// The ranges of a well-formed "bytes=" header; absent for anything else.
std::optional<std::vector<RangeSpec>> parse_ranges(std::string_view header) {
    header = trim(header);
    constexpr std::string_view prefix = "bytes=";
    if (!header.starts_with(prefix)) return std::nullopt;
    header.remove_prefix(prefix.size());
    std::vector<RangeSpec> ranges;
    while (true) {
        const auto comma = header.find(',');
        const std::string_view item = trim(header.substr(0, comma));
        // Empty items are skipped, so "bytes=0-99,," is still well formed; a header with nothing
        // but empty items is rejected after the loop.
        if (!item.empty()) {
            const auto dash = item.find('-');
            if (dash == std::string_view::npos) return std::nullopt;
            const std::string_view first_text = trim(item.substr(0, dash));
            const std::string_view last_text = trim(item.substr(dash + 1));
            RangeSpec spec;
            if (!first_text.empty()) {
                spec.first = parse_number(first_text);
                if (!spec.first) return std::nullopt;
            }
            if (!last_text.empty()) {
                spec.last = parse_number(last_text);
                if (!spec.last) return std::nullopt;
            }
            if (!spec.first && !spec.last) return std::nullopt;
            ranges.push_back(spec);
        }
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    if (ranges.empty()) return std::nullopt;
    return ranges;
}

}  // namespace

StreamRange evaluate_stream_range(std::optional<std::string_view> header, std::uint64_t size) {
    StreamRange range;
    range.start = 0;
    range.end = kNoEnd;
    bool has_range = false;
    if (header) {
        if (auto specs = parse_ranges(*header)) {
            // With 1000 bytes, "bytes=0-99,200-299" ends as 200 to 299, length 100.
            // "bytes=0-99,200-" keeps the end 99 of the first range beside the start 200, and is
            // refused below as crossed.
            for (const RangeSpec& spec : *specs) {
                if (spec.first) {
                    if (spec.last && *spec.last < *spec.first) {
                        return StreamRange{StreamRange::Kind::Unsatisfiable, 0, 0, 0};
                    }
                    has_range = true;
                    range.start = *spec.first;
                    if (spec.last) range.end = *spec.last;
                } else if (*spec.last <= size) {
                    has_range = true;
                    // The check above keeps this from underflowing. For "-500" of 1000 bytes the
                    // start is 500; for "-0" it is 1000, which is refused below.
                    range.start = size - *spec.last;
                }
            }
        }
    }
    // Nothing lies at or past the end: a resumed download that is already
    // complete learns so from the 416, where a last byte would be appended.
    if (has_range && range.start >= size) return StreamRange{StreamRange::Kind::Unsatisfiable, 0, 0, 0};
    // Has to come before the next line, where size - 1 would wrap around for an empty file.
    if (size == 0) return StreamRange{StreamRange::Kind::Whole, 0, 0, 0};
    if (range.end >= size) range.end = size - 1;
    if (range.start > range.end) return StreamRange{StreamRange::Kind::Unsatisfiable, 0, 0, 0};
    range.kind = has_range ? StreamRange::Kind::Partial : StreamRange::Kind::Whole;
    range.length = range.end - range.start + 1;
    return range;
}

}  // namespace cloudapi::web
