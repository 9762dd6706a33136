// Folder backups: listing, status, add, remove, update, destinations and switches.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_backup_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
