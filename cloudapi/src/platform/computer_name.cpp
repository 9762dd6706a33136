#include "platform/computer_name.hpp"

#include <climits>
#include <cstring>
#include <unistd.h>

#include "platform/os_text.hpp"

namespace cloudapi::platform {

using kit::utf8_lossy;

std::optional<std::string> physical_dns_host_name() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer) != 0) {
        return std::nullopt;
    }
    // POSIX leaves termination open when the name was cut short.
    buffer[HOST_NAME_MAX] = '\0';
    std::string_view name(buffer, std::strlen(buffer));
    if (name.empty()) {
        return std::nullopt;
    }
    return utf8_lossy(name);
}

}  // namespace cloudapi::platform
