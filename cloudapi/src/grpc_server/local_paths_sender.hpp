// The producer of a LocalGetSubFiles reply stream: the collected paths in
// items of up to 100, in order.
#pragma once

#include <string>
#include <vector>

#include "grpc_server/service.hpp"
#include "kit/task.hpp"

namespace cloudapi::grpc_server {

using kit::Task;

inline constexpr std::size_t kLocalPathsPerItem = 100;

// Ends at once, without the remaining items, when the client is gone.
Task<void> send_local_paths(std::vector<std::string> paths, StreamSender sender);

}  // namespace cloudapi::grpc_server
