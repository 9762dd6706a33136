// System information, settings, directory cache, diagnostic tables and log files.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_system_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
