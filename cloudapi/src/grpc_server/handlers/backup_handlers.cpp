#include "grpc_server/handlers/backup_handlers.hpp"

namespace cloudapi::grpc_server {

void register_backup_handlers(Service& service) { (void)service; }

}  // namespace cloudapi::grpc_server
