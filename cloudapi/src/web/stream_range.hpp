// The byte range of a file stream: every range of a "bytes=" Range header is
// applied in turn to the bounds of the whole file, so that players asking
// for an end past the file's still get its bytes up to the last.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cloudapi::web {

struct StreamRange {
    enum class Kind : std::uint8_t {
        Whole,          // no usable Range: 200 with the whole file
        Partial,        // 206 with bytes start..end
        Unsatisfiable,  // 416 with "bytes */size"
    };
    Kind kind = Kind::Whole;
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive; 0 for an empty file
    // end - start + 1, and 0 for an empty file or an unsatisfiable range.
    std::uint64_t length = 0;
};

// Applies `header` (absent, malformed or of another unit: the whole file)
// to a file of `size` bytes. A given first position sets the start, a given
// last position the end, a suffix "-N" of at most `size` bytes sets the
// start to size - N (a longer suffix is skipped). An end past the end of
// the file is cut at its last byte; a start at or past it is unsatisfiable
// (an empty file has no byte to start at). A range whose first position lies
// after its last, or bounds that end up crossed, are unsatisfiable rather
// than an underflowed length.
StreamRange evaluate_stream_range(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace cloudapi::web
