#include "grpc_server/handlers/account_handlers.hpp"

namespace cloudapi::grpc_server {

void register_account_handlers(Service& service) { (void)service; }

}  // namespace cloudapi::grpc_server
