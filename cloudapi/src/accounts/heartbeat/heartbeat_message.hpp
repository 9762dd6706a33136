// The messages the account service pushes over the heartbeat socket: JSON,
// externally tagged (one key, the variant's name, holding its content; a
// variant without content may be the bare string of its name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kit/core_error.hpp"

namespace cloudapi::accounts::heartbeat {

using kit::Result;

// Where and how often to send heartbeats; an object with
// "heart_beat_server" (optional text) and "heart_beat_interval" (required),
// or the array [server, interval].
struct HeartBeatResponse {
    std::optional<std::string> heart_beat_server;
    std::uint64_t heart_beat_interval = 0;
    bool operator==(const HeartBeatResponse&) const = default;
};

struct ExitDevice {
    std::optional<std::string> reason;
    bool operator==(const ExitDevice&) const = default;
};

struct UserDataUpdated {
    bool operator==(const UserDataUpdated&) const = default;
};

struct FileSystemChanged {
    std::string text;
    bool operator==(const FileSystemChanged&) const = default;
};

// Spelled so on the wire.
struct CustomeMessage {
    std::string text;
    bool operator==(const CustomeMessage&) const = default;
};

using HeartBeatMessage =
    std::variant<HeartBeatResponse, ExitDevice, UserDataUpdated, FileSystemChanged, CustomeMessage>;

// Reads one message. Duplicate keys, trailing text, an unknown variant, a
// variant without its content and a missing interval all fail (JsonError).
Result<HeartBeatMessage> parse_heartbeat_message(std::string_view payload);

}  // namespace cloudapi::accounts::heartbeat
