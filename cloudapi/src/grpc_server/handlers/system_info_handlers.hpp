// Who is signed in, whether start-up has finished, what the service runs on
// and how busy it is: GetSystemInfo, GetRuntimeInfo, GetRunningInfo.
#pragma once

#include <cstdint>

#include "grpc_server/service.hpp"
#include "kit/task.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Task;

void register_system_info_handlers(Service& service);

// The rows of cached_item in "dir_cache.sqlite"; 0 while persistence is off,
// without a free connection or when the query fails.
Task<std::uint64_t> count_persisted_folders();

}  // namespace cloudapi::grpc_server::handlers
