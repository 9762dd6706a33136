#include "grpc_server/handlers/webhook_handlers.hpp"

namespace cloudapi::grpc_server {

void register_webhook_handlers(Service& service) { (void)service; }

}  // namespace cloudapi::grpc_server
