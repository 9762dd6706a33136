// The copy-task methods: list, cancel, pause, restart and clear folder-copy
// tasks.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_copy_task_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
