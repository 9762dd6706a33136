// The operating system's own id of this installation: systemd's
// /etc/machine-id, or D-Bus's copy when the first is missing.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace cloudapi::platform {

// The trimmed content of the first candidate file that can be read and holds
// UTF-8 text that is not blank (an image may ship an empty /etc/machine-id
// that the first boot fills); absent when there is none.
std::optional<std::string> read_machine_guid(std::span<const std::filesystem::path> candidates);

// read_machine_guid over /etc/machine-id and /var/lib/dbus/machine-id.
std::optional<std::string> read_machine_guid();

}  // namespace cloudapi::platform
