#include "grpc_server/handlers/mount_transfer_handlers.hpp"

namespace cloudapi::grpc_server {

void register_mount_transfer_handlers(Service& service) { (void)service; }

}  // namespace cloudapi::grpc_server
