/*
 * Registers the account-related API methods on one service by handing it to five narrower groups
 * in turn: account sign-in, account management, user devices, cloud sign-ins and cloud
 * administration. It holds no handlers or state itself.
 */
#include "grpc_server/handlers/account_handlers.hpp"

#include "grpc_server/handlers/account_management_handlers.hpp"
#include "grpc_server/handlers/account_sign_in_handlers.hpp"
#include "grpc_server/handlers/cloud_admin_handlers.hpp"
#include "grpc_server/handlers/cloud_sign_in_handlers.hpp"
#include "grpc_server/handlers/user_device_handlers.hpp"

namespace cloudapi::grpc_server::handlers {

void register_account_handlers(Service& service) {
    register_account_sign_in_handlers(service);
    register_account_management_handlers(service);
    register_user_device_handlers(service);
    register_cloud_sign_in_handlers(service);
    register_cloud_admin_handlers(service);
}

}  // namespace cloudapi::grpc_server::handlers
