// The sign-in methods of the retired 115 web storage: the cookie import
// and the QR-code stream. Both check the cookies and build the session,
// then answer the removal error; no account is added.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_cloud115_sign_in_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
