// FindFileByPath and CreateFolder: one entry of the virtual tree described,
// or a folder (with every missing folder above it) made and described.
#pragma once

#include "grpc_server/service.hpp"
#include "kit/task.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Task;

Task<CallResult> find_file_by_path(CallRequest call);

// "a/b" as the folder name makes both levels. A name component "." or ".."
// is refused.
Task<CallResult> create_folder(CallRequest call);

}  // namespace cloudapi::grpc_server::handlers
