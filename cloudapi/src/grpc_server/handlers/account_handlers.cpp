#include "grpc_server/handlers/account_handlers.hpp"

#include "grpc_server/handlers/cloud_admin_handlers.hpp"
#include "grpc_server/handlers/cloud_sign_in_handlers.hpp"

namespace cloudapi::grpc_server {

void register_account_handlers(Service& service) {
    register_cloud_sign_in_handlers(service);
    register_cloud_admin_handlers(service);
}

}  // namespace cloudapi::grpc_server
