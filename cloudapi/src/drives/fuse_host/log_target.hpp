// The target the log lines of this folder's files name.
#pragma once

#include <string_view>

namespace cloudapi::drives::fuse_host {

inline constexpr std::string_view kTarget = "cloudapi::platform::winfsp";

}  // namespace cloudapi::drives::fuse_host
