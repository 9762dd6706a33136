// The target the log lines of this folder's files name.
#pragma once

namespace cloudapi::cache::dir_cache {

inline constexpr const char* kTarget = "cloudapi::dir_cache";

}  // namespace cloudapi::cache::dir_cache
