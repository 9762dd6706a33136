/*
 * Turns the account service's JSON answer into device records, and those into API messages.
 * Parsing is all or nothing: one unfit entry refuses the whole answer, so callers never see a
 * partial list.
 */
#include "grpc_server/online_devices.hpp"

#include <string>

#include "kit/strict_json.hpp"

namespace cloudapi::grpc_server {

using accounts::Device;
using accounts::OnlineDevice;
using accounts::convert_device_entry;
using kit::ErrorKind;
using kit::Result;
using kit::fail;
using kit::parse_strict_json;
using kit::read_required;

Result<std::vector<OnlineDevice>> parse_online_devices(std::string_view text) {
    // Every refusal carries the answer itself instead of the parser's or reader's own error, so
    // the caller sees what the service sent.
    const auto refused = [&] { return fail(ErrorKind::InvalidJsonString, std::string(text)); };
    auto parsed = parse_strict_json(text, ErrorKind::InvalidJsonString);
    // An empty object passes and gives an empty list.
    if (!parsed || !parsed->is_object()) return refused();
    std::vector<OnlineDevice> devices;
    for (const auto& [id, value] : parsed->items()) {
        if (!value.is_object()) return refused();
        Device device;
        auto name = read_required<std::string>(value, "device_name");
        auto os = read_required<std::string>(value, "os_type");
        auto version = read_required<std::string>(value, "version");
        auto address = read_required<std::string>(value, "ip_address");
        auto updated = read_required<std::int64_t>(value, "last_update_time");
        if (!name || !os || !version || !address || !updated) return refused();
        device.device_name = std::move(*name);
        device.os_type = std::move(*os);
        device.version = std::move(*version);
        device.ip_address = std::move(*address);
        device.last_update_time = *updated;
        // The device's id is the member's key, not a field of its record, so it is passed
        // separately.
        devices.push_back(convert_device_entry(id, device));
    }
    return devices;
}

tavrin::DeviceInfo device_info_message(const OnlineDevice& device) {
    tavrin::DeviceInfo message;
    message.set_device_id(device.device_id);
    message.set_device_name(device.device_name);
    message.set_os_type(device.os_type);
    message.set_version(device.version);
    message.set_ip_address(device.ip_address);
    // mutable_last_update_time() creates the submessage, so the time is present even when it is 0;
    // the nanoseconds stay 0.
    message.mutable_last_update_time()->set_seconds(device.last_update_time);
    return message;
}

}  // namespace cloudapi::grpc_server
