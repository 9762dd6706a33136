/*
 * Turns one device entry of the account service into the form shown by the API, copying the fields
 * and cutting the "::ffff:" prefix off an IPv6-mapped address.
 */
#include "accounts/device_list.hpp"

#include <string_view>

namespace cloudapi::accounts {

OnlineDevice convert_device_entry(const std::string& device_id, const Device& device) {
    constexpr std::string_view kMappedPrefix = "::ffff:";
    std::string_view address = device.ip_address;
    if (address.starts_with(kMappedPrefix)) address.remove_prefix(kMappedPrefix.size());
    return OnlineDevice{device_id,      device.device_name,    device.os_type,
                        device.version, std::string(address), device.last_update_time};
}

}  // namespace cloudapi::accounts
