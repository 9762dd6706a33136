// The target the log lines of this folder's files name.
#pragma once

namespace cloudapi::web::dav_share {

inline constexpr const char* kLogTarget = "cloudapi::webdav_server";

}  // namespace cloudapi::web::dav_share
