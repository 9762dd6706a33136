// The local IPv4 address the routing table picks for a destination.
#pragma once

#include <optional>
#include <span>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

namespace cloudapi::platform {

// Connects an unbound UDP socket to each target in turn (port 53; a UDP
// connect sends no datagram) and returns the socket's local address in
// dotted form for the first target that can be reached; absent otherwise.
std::optional<std::string> local_ipv4_address_towards(
    std::span<const boost::asio::ip::address_v4> targets);

}  // namespace cloudapi::platform
