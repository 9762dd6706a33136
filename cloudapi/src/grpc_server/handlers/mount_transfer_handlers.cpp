#include "grpc_server/handlers/mount_transfer_handlers.hpp"

#include "grpc_server/handlers/local_drive_handlers.hpp"
#include "grpc_server/handlers/mount_point_handlers.hpp"

namespace cloudapi::grpc_server {

void register_mount_transfer_handlers(Service& service) {
    register_mount_point_handlers(service);
    register_local_drive_handlers(service);
}

}  // namespace cloudapi::grpc_server
