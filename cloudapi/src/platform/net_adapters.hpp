// The network adapters that carry an IPv4 address, with their physical
// addresses. The loopback adapter is not one of them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/core_error.hpp"

namespace cloudapi::platform {

using kit::Result;

struct NetAdapter {
    std::string name;  // the interface name, valid UTF-8
    // The first six bytes of the physical address, zero-filled when the
    // adapter has a shorter one (or none, as a tunnel).
    std::array<std::uint8_t, 6> mac{};
};

// One record per adapter, in the order the system lists them.
Result<std::vector<NetAdapter>> list_ipv4_adapters();

// 12 lower-case hex digits, no separators.
std::string mac_text(const std::array<std::uint8_t, 6>& mac);

}  // namespace cloudapi::platform
