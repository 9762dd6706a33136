// The target the log lines of this folder's files name.
#pragma once

namespace cloudapi::vfs::entry {

inline constexpr const char* kLogTarget = "cloudapi::entry";

}  // namespace cloudapi::vfs::entry
