// Adding a WebDAV server or a local folder as an account over the API.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_cloud_sign_in_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
