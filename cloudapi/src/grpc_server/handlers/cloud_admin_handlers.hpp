// Listing, configuring and removing the registered cloud accounts.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_cloud_admin_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
