// GetMountPoints, AddMountPoint, RemoveMountPoint, Mount, Unmount and
// UpdateMountPoint.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_mount_point_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
