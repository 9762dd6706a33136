#include "grpc_server/handlers/api_service.hpp"

#include "grpc_server/handlers/file_browse_handlers.hpp"
#include "grpc_server/handlers/file_change_handlers.hpp"
#include "grpc_server/handlers/mount_transfer_handlers.hpp"
#include "grpc_server/handlers/process_handlers.hpp"
#include "grpc_server/handlers/system_handlers.hpp"
#include "grpc_server/handlers/token_handlers.hpp"

namespace cloudapi::grpc_server {

std::shared_ptr<const Service> build_api_service() {
    auto service = std::make_shared<Service>();
    register_token_handlers(*service);
    register_system_handlers(*service);
    register_process_handlers(*service);
    register_file_browse_handlers(*service);
    register_file_change_handlers(*service);
    register_mount_transfer_handlers(*service);
    return service;
}

}  // namespace cloudapi::grpc_server
