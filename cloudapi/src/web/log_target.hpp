// The target the log lines of this folder's files name.
#pragma once

namespace cloudapi::web {

inline constexpr const char* kTarget = "cloudapi::web_server";

}  // namespace cloudapi::web
