// Offline downloads (the storage fetches links into a folder on its own
// servers) and saving a share link into a folder.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_offline_link_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
