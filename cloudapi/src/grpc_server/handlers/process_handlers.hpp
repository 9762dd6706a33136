// Restart, shutdown and the machine id: RestartService ends the serving
// process with exit code 127 (the supervisor starts a new one at once) and
// never replies; ShutdownService requests the stop and replies at once;
// GetMachineId answers the device digest.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_process_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
