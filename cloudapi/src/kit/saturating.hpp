// Sums of times and sizes that stop at the largest value instead of
// wrapping around (a token lifetime from a reply, a range end).
#pragma once

#include <cstdint>
#include <limits>

namespace cloudapi::kit {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return a > max - b ? max : a + b;
}

}  // namespace cloudapi::kit
