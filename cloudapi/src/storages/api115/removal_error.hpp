// The one answer of every retired 115 web operation.
#pragma once

#include <string_view>

#include "kit/core_error.hpp"

namespace cloudapi::storages::api115 {

using kit::CoreError;

// 197 bytes, no final full stop.
inline constexpr std::string_view kRemovalText =
    "115 has been removed, please use 115open instead. To maintain the original mounted path, first remove the "
    "current 115 folder, then add the 115open, and finally rename the 115open folder back to 115";

// Unsupported with kRemovalText.
CoreError removal_error();

// Unsupported "get root properties is unsupported".
CoreError root_properties_error();

}  // namespace cloudapi::storages::api115
