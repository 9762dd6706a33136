// Listing, search, lookup, folder creation, rename and move.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_file_browse_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
