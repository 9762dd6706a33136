// The account service's list of signed-in devices, read from its answer
// text: a JSON object keyed by device id whose records carry "device_name",
// "os_type", "version", "ip_address" and "last_update_time" (seconds since
// 1970); other members are ignored.
#pragma once

#include <string_view>
#include <vector>

#include "accounts/device_list.hpp"
#include "kit/core_error.hpp"
#include "tavrin.pb.h"

namespace cloudapi::grpc_server {

using accounts::OnlineDevice;
using kit::Result;

// The devices in the order of the answer. InvalidJsonString carrying the
// answer text when it is no such list.
Result<std::vector<OnlineDevice>> parse_online_devices(std::string_view text);

tavrin::DeviceInfo device_info_message(const OnlineDevice& device);

}  // namespace cloudapi::grpc_server
