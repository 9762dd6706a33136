// The target the log lines of this folder's files name.
#pragma once

namespace cloudapi::storages::api115 {

inline constexpr const char* kTarget = "cloudapi::api::api115";

}  // namespace cloudapi::storages::api115
