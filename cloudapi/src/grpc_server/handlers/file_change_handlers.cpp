/*
 * Gathers the registration of the handler groups that change files or report on them, so that one
 * call adds them all to the service; each group names its own methods, and no state is kept here.
 */
#include "grpc_server/handlers/file_change_handlers.hpp"

#include "grpc_server/handlers/cloud_event_handlers.hpp"
#include "grpc_server/handlers/copy_delete_handlers.hpp"
#include "grpc_server/handlers/metadata_handlers.hpp"
#include "grpc_server/handlers/offline_link_handlers.hpp"
#include "grpc_server/handlers/property_handlers.hpp"
#include "grpc_server/handlers/remote_write_handlers.hpp"

namespace cloudapi::grpc_server::handlers {

void register_file_change_handlers(Service& service) {
    register_cloud_event_handlers(service);
    register_copy_delete_handlers(service);
    register_offline_link_handlers(service);
    register_property_handlers(service);
    register_metadata_handlers(service);
    register_remote_write_handlers(service);
}

}  // namespace cloudapi::grpc_server::handlers
