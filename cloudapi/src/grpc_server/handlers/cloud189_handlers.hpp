// Adding a 189 Cloud account by QR code over the API.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_cloud189_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
