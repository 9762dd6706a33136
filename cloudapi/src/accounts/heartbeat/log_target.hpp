// The target the log lines of this folder's files name.
#pragma once

namespace cloudapi::accounts::heartbeat {

inline constexpr const char* kTarget = "cloudapi::heart_beat_client";

}  // namespace cloudapi::accounts::heartbeat
