// Account sign-in and management, cloud sign-ins of WebDAV servers and local folders, cloud-account administration, user data and devices.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_account_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
