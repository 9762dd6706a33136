// The target the log lines of this folder's files name.
#pragma once

namespace cloudapi::service {

inline constexpr const char* kTarget = "cloudapi::main_funcs";

}  // namespace cloudapi::service
