// GetAvailableDriveLetters, HasDriveLetters and LocalGetSubFiles.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_local_drive_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
