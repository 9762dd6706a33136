// Managing the user's account with the account service: registering,
// signing out, changing the password or e-mail address, confirming the
// address and resetting the account.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_account_management_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
