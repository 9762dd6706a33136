// Cloud events, copy, delete, offline downloads, shared links, properties and remote writes.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_file_change_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
