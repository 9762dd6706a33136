// The target the log lines of this folder's files name.
#pragma once

namespace cloudapi::jobs::backup {

inline constexpr const char* kTarget = "cloudapi::backup_manager";

}  // namespace cloudapi::jobs::backup
