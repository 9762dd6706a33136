#include "grpc_server/handlers/system_handlers.hpp"

namespace cloudapi::grpc_server {

void register_system_handlers(Service& service) { (void)service; }

}  // namespace cloudapi::grpc_server
