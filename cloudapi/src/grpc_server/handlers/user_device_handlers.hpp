// The signed-in user's record and devices, passed through to the account
// service.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_user_device_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
