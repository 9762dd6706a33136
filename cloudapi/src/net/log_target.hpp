// The target the log lines of this folder's files name.
#pragma once

namespace cloudapi::net {

inline constexpr const char* kTarget = "cloudapi::net";

}  // namespace cloudapi::net
