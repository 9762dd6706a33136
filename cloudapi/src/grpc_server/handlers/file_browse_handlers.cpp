#include "grpc_server/handlers/file_browse_handlers.hpp"

namespace cloudapi::grpc_server {

void register_file_browse_handlers(Service& service) { (void)service; }

}  // namespace cloudapi::grpc_server
