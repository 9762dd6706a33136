// The sign-in methods of the storages this build does not serve (Baidu
// Netdisk, Xunlei drive and open platform, Google Drive, OneDrive): each
// reads its request as every method does, then refuses plainly without a
// request to the provider, a registration or a save.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_unsupported_sign_in_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
