#include "grpc_server/handlers/file_change_handlers.hpp"

namespace cloudapi::grpc_server {

void register_file_change_handlers(Service& service) { (void)service; }

}  // namespace cloudapi::grpc_server
