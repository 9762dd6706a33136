// Copying and deleting files and folders of the tree.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_copy_delete_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
