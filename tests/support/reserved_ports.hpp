// TCP ports for the servers a test starts on a port of its choosing (the
// tavrin executable, apache2, rclone, proxies): reserved across every test
// process of the machine, so that parallel runs never hand out one port twice.
#pragma once

#include <cstdint>

namespace cloudapi::testing {

// A TCP port free on both wildcard addresses, IPv4 and IPv6, that no other
// test process gets while this one runs. It lies outside the kernel's range
// of ports for outgoing connections and port 0, so no socket the kernel
// numbers itself can take it meanwhile either. The same process never gets
// it twice.
std::uint16_t free_tcp_port();

}  // namespace cloudapi::testing
