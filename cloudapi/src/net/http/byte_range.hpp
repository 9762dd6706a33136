// The Range request header (single byte ranges) applied to a file size.
#pragma once

#include <cstdint>
#include <string_view>

namespace cloudapi::net::http {

struct ByteRange {
    enum class Kind : std::uint8_t {
        Whole,          // no usable Range: send the whole file (200)
        Partial,        // send bytes first..last (206)
        Unsatisfiable,  // 416 with "bytes */size"
    };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

// Reads "bytes=a-b", "bytes=a-" and "bytes=-n" (the unit in any ASCII case,
// blanks around the parts allowed). A malformed header, another unit, or a
// list of several ranges counts as absent: the whole file is sent. A range
// that starts at or past the end (or a suffix of 0 bytes, or any range of an
// empty file) is unsatisfiable; an end past the file is cut to its last byte.
ByteRange evaluate_range(std::string_view header, std::uint64_t size);

}  // namespace cloudapi::net::http
