// GetToken: API tokens for a signed-in account or the device.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_token_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
