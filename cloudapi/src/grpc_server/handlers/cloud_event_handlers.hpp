// Loading and listening for an account's changes made in the cloud, and the
// diagnostic walk of a folder tree.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_cloud_event_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
