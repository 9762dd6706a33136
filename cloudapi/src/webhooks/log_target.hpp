// The target the log lines of this folder's files name.
#pragma once

namespace cloudapi::webhooks {

inline constexpr const char* kTarget = "cloudapi::webhook";

}  // namespace cloudapi::webhooks
