// Creating a file and filling it through a handle, without a mounted drive.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_remote_write_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
