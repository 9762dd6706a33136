// The account service's list of the user's devices, as the API's
// online-device reply shows it.
#pragma once

#include <cstdint>
#include <string>

namespace cloudapi::accounts {

struct Device {
    std::string device_name;
    std::string os_type;
    std::string version;
    std::string ip_address;
    std::int64_t last_update_time = 0;
};

struct OnlineDevice {
    std::string device_id;
    std::string device_name;
    std::string os_type;
    std::string version;
    // An IPv4 address in its IPv6-mapped form is shown bare.
    std::string ip_address;
    std::int64_t last_update_time = 0;

    bool operator==(const OnlineDevice&) const = default;
};

OnlineDevice convert_device_entry(const std::string& device_id, const Device& device);

}  // namespace cloudapi::accounts
