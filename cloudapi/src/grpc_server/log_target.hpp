// The target the log lines of this folder's files name.
#pragma once

namespace cloudapi::grpc_server {

inline constexpr const char* kTarget = "cloudapi::grpc_server";

}  // namespace cloudapi::grpc_server
