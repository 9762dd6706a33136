// What only an item's storage account can tell about it: detail properties,
// its path on the storage, the account's space and memberships.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_property_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
