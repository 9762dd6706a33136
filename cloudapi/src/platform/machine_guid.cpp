#include "platform/machine_guid.hpp"

#include <array>

#include "platform/os_text.hpp"
#include "platform/read_file.hpp"

namespace cloudapi::platform {

using kit::is_valid_utf8;

std::optional<std::string> read_machine_guid(std::span<const std::filesystem::path> candidates) {
    for (const auto& path : candidates) {
        auto content = read_whole_file(path);
        if (!content) {
            continue;
        }
        const std::string_view id = trim_white_space(*content);
        if (!id.empty() && is_valid_utf8(id)) {
            return std::string(id);
        }
    }
    return std::nullopt;
}

std::optional<std::string> read_machine_guid() {
    static const std::array<std::filesystem::path, 2> kCandidates = {
        "/etc/machine-id", "/var/lib/dbus/machine-id"};
    return read_machine_guid(kCandidates);
}

}  // namespace cloudapi::platform
