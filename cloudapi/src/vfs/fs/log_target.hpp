// The target the log lines of this folder's files name.
#pragma once

namespace cloudapi::vfs::fs {

inline constexpr const char* kLogTarget = "cloudapi::fs";

}  // namespace cloudapi::vfs::fs
