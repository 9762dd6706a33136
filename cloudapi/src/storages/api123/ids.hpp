// 123pan file numbers: unsigned 64-bit numbers that entries carry as their
// decimal text ("0" is the account's root folder).
#pragma once

#include <cstdint>
#include <string_view>

#include "kit/core_error.hpp"

namespace cloudapi::storages::api123 {

using kit::Result;

// The number of an id text: an optional "+" and decimal digits, at most
// 18446744073709551615. Any other text fails with InvalidData, so that a
// request never goes to another file (the root, 0) than the one meant.
Result<std::uint64_t> parse_123_id(std::string_view id);

}  // namespace cloudapi::storages::api123
