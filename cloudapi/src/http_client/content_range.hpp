// The Content-Range value of a ranged reply: "bytes" then blanks, then
// first-last/total (first <= last < total), first-last/* or */total.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cloudapi::http_client {

struct ContentRange {
    // Both present, or both absent ("*/total").
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;
    // Absent for "/*".
    std::optional<std::uint64_t> total;
};

// The parsed value; none for a value in none of the accepted forms.
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace cloudapi::http_client
