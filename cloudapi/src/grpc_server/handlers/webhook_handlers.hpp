// Webhook configurations: template, list, add, remove and change.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_webhook_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
