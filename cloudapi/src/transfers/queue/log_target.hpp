// The target the log lines of this folder's files name.
#pragma once

namespace cloudapi::transfers::queue {

inline constexpr const char* kLogTarget = "cloudapi::transfers";

}  // namespace cloudapi::transfers::queue
