// Adding a 115 open-platform account over the API: from tokens the client
// holds, or by a QR code confirmed in the provider's app.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_cloud115_open_sign_in_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
