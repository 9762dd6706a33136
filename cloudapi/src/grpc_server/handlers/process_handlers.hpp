// Restart, shutdown and the machine id.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server {

void register_process_handlers(Service& service);

}  // namespace cloudapi::grpc_server
