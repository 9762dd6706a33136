// GetSystemSettings and SetSystemSettings: the system settings record as an
// API message, and changes to it with the effects that need more than the
// new value (speed limits, a new sign-in for a new device name, the
// directory cache's database switched on or off).
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_settings_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
