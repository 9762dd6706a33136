// Whole Unix seconds of the process clock (so tests move time with a
// manual clock) and the saturating sums of expiry times.
#pragma once

#include <cstdint>
#include <limits>

namespace cloudapi::api::aliyundrive {

// The current Unix time in whole seconds; 0 before 1970.
std::uint64_t unix_now();

// a + b, or the largest value when the sum does not fit.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                              : a + b;
}

}  // namespace cloudapi::api::aliyundrive
