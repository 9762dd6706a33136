// Signing the service in to the account service and reading the account's
// status.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_account_sign_in_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
