// The target the log lines of this folder's files name.
#pragma once

namespace cloudapi::updates {

inline constexpr const char* kTarget = "cloudapi::update_client";

}  // namespace cloudapi::updates
