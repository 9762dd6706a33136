// The fuzz targets linked into the replay test, by name (the build
// generates the table from tests/fuzz/*.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tavrin::fuzz {

struct FuzzTarget {
    std::string_view name;
    int (*run)(const std::uint8_t* data, std::size_t size);
};

const std::vector<FuzzTarget>& fuzz_targets();

}  // namespace tavrin::fuzz
