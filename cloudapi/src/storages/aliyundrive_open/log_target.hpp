// The target the log lines of this folder's files name.
#pragma once

namespace cloudapi::storages::aliyundrive_open {

inline constexpr const char* kTarget = "cloudapi::api::aliyundrive_open";

}  // namespace cloudapi::storages::aliyundrive_open
