/*
 * Assembles the complete API service by passing one new Service through the registration function
 * of each handler group. The groups only add methods to it, and the finished object is returned as
 * read-only.
 */
#include "grpc_server/handlers/api_service.hpp"

#include "grpc_server/handlers/account_handlers.hpp"
#include "grpc_server/handlers/aliyundrive_sign_in_handlers.hpp"
#include "grpc_server/handlers/backup_handlers.hpp"
#include "grpc_server/handlers/cloud189_handlers.hpp"
#include "grpc_server/handlers/cloud115_open_sign_in_handlers.hpp"
#include "grpc_server/handlers/cloud115_sign_in_handlers.hpp"
#include "grpc_server/handlers/cloud123_sign_in_handlers.hpp"
#include "grpc_server/handlers/encrypted_folder_handlers.hpp"
#include "grpc_server/handlers/file_browse_handlers.hpp"
#include "grpc_server/handlers/file_change_handlers.hpp"
#include "grpc_server/handlers/mount_transfer_handlers.hpp"
#include "grpc_server/handlers/process_handlers.hpp"
#include "grpc_server/handlers/system_handlers.hpp"
#include "grpc_server/handlers/token_handlers.hpp"
#include "grpc_server/handlers/unsupported_sign_in_handlers.hpp"
#include "grpc_server/handlers/update_handlers.hpp"
#include "grpc_server/handlers/webhook_handlers.hpp"

namespace cloudapi::grpc_server::handlers {

// Every call builds a separate service. Its methods can be added only while this function runs,
// because callers receive a pointer to const.
std::shared_ptr<const Service> build_api_service() {
    auto service = std::make_shared<Service>();
    register_token_handlers(*service);
    register_system_handlers(*service);
    register_process_handlers(*service);
    register_file_browse_handlers(*service);
    register_file_change_handlers(*service);
    register_mount_transfer_handlers(*service);
    // Brings in five groups at once: account sign-in and management, user devices, cloud sign-ins
    // and cloud administration. None of them may be registered here again.
    register_account_handlers(*service);
    register_webhook_handlers(*service);
    register_encrypted_folder_handlers(*service);
    register_backup_handlers(*service);
    register_cloud189_handlers(*service);
    // Passes no endpoints, so the default argument takes them from the deployment settings at this
    // point, once per service built.
    register_aliyundrive_sign_in_handlers(*service);
    register_cloud115_open_sign_in_handlers(*service);
    register_cloud115_sign_in_handlers(*service);
    register_cloud123_sign_in_handlers(*service);
    register_unsupported_sign_in_handlers(*service);
    register_update_handlers(*service);
    // The shared pointer converts to one pointing at a const Service, which closes the
    // registration.
    return service;
}

}  // namespace cloudapi::grpc_server::handlers
