#include "grpc_server/handlers/process_handlers.hpp"

namespace cloudapi::grpc_server {

void register_process_handlers(Service& service) { (void)service; }

}  // namespace cloudapi::grpc_server
