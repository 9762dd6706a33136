// The self-update methods: HasUpdate, CheckUpdate, DownloadUpdate,
// UpdateSystem and TestUpdate, over the process's update client.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_update_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
