// Encrypted folders: create, unlock and lock.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_encrypted_folder_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
