// PushMessage (the stream of push messages and status updates) and
// PushTaskChange (not offered).
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_push_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
