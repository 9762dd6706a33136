/*
 * Gathers the registration of the handler groups for mounts, local drives, transfers, copy tasks
 * and pushes, so that one call adds them all; the groups name their own methods and no state is
 * kept here.
 */
#include "grpc_server/handlers/mount_transfer_handlers.hpp"

#include "grpc_server/handlers/copy_task_handlers.hpp"
#include "grpc_server/handlers/local_drive_handlers.hpp"
#include "grpc_server/handlers/mount_point_handlers.hpp"
#include "grpc_server/handlers/push_handlers.hpp"
#include "grpc_server/handlers/transfer_queue_handlers.hpp"

namespace cloudapi::grpc_server::handlers {

void register_mount_transfer_handlers(Service& service) {
    register_mount_point_handlers(service);
    register_local_drive_handlers(service);
    register_transfer_queue_handlers(service);
    register_copy_task_handlers(service);
    register_push_handlers(service);
}

}  // namespace cloudapi::grpc_server::handlers
