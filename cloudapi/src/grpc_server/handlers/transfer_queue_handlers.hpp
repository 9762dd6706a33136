// The transfer-queue methods: counts and lists of downloads and queued
// uploads, and cancelling, pausing and resuming queued tasks.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_transfer_queue_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
