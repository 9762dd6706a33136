#include "grpc_server/handlers/token_handlers.hpp"

namespace cloudapi::grpc_server {

void register_token_handlers(Service& service) { (void)service; }

}  // namespace cloudapi::grpc_server
