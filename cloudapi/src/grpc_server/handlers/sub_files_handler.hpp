// GetSubFiles: the children of a folder of the virtual tree as a reply
// stream, listed through a directory handle of the "GRPC Client" process so
// that the listing is logged like any other client's.
#pragma once

#include "grpc_server/service.hpp"
#include "kit/task.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Task;

Task<StreamCallResult> get_sub_files(CallRequest call);

}  // namespace cloudapi::grpc_server::handlers
