// The target the log lines of this folder's files name.
#pragma once

namespace cloudapi::storages::webdav {

inline constexpr const char* kTarget = "cloudapi::api::webdav";

}  // namespace cloudapi::storages::webdav
