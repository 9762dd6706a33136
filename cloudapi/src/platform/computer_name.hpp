// The computer's own network host name, as the operating system reports it.
#pragma once

#include <optional>
#include <string>

namespace cloudapi::platform {

// The host name (gethostname), with invalid UTF-8 replaced by U+FFFD; absent
// when the system cannot tell it or it is empty.
std::optional<std::string> physical_dns_host_name();

}  // namespace cloudapi::platform
