// Mount points, drive letters, local folder listing, the transfer queue,
// copy tasks and push streams.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_mount_transfer_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
