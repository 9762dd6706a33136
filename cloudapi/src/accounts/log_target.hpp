// The target the log lines of this folder's files name.
#pragma once

namespace cloudapi::accounts {

inline constexpr const char* kTarget = "cloudapi::quilmar_client";

}  // namespace cloudapi::accounts
