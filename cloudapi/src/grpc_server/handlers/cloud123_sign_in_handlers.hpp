// Adding a 123pan account over the API from tokens the client holds.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_cloud123_sign_in_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
