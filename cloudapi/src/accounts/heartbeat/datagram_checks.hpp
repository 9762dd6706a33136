// The listener's checks of one datagram before anything acts on it: its
// size, its sender (only the address the last heartbeat went to: anyone
// else on the network could otherwise move the heartbeat, sign the device
// out or start reloads), its sequence number, and whether the same
// message of the service came already.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "kit/clock.hpp"

namespace cloudapi::accounts::heartbeat {

using kit::Clock;

using Udp = boost::asio::ip::udp;
using SystemTime = Clock::SystemTime;

// Numbers at or above this acknowledge a heartbeat; below it, the
// service's own messages.
inline constexpr std::uint64_t kFirstAcknowledgement = 0x7fffffffffffffffULL;
inline constexpr std::size_t kMaxDatagram = 1024;

struct Datagram {
    // The first eight bytes, little-endian.
    std::uint64_t sequence = 0;
    // What follows them, made UTF-8 (a service message's text).
    std::string payload;

    bool acknowledgement() const { return sequence >= kFirstAcknowledgement; }
};

// The datagram of `bytes` from `source`; nothing (and a log line) when it
// is over kMaxDatagram bytes, comes from anyone but `peer` (or before any
// heartbeat went out), or is shorter than its sequence number.
std::optional<Datagram> read_datagram(std::span<const std::uint8_t> bytes, const Udp::endpoint& source,
                                      const std::optional<Udp::endpoint>& peer);

// The service's messages of the last 61 s, by sequence number: the
// service sends a message again until it is acknowledged, and a repeat is
// acted on only once.
class SeenMessages {
public:
    // True the first time `sequence` comes within the window (logged
    // otherwise); numbers older than the window are forgotten.
    bool first_time(std::uint64_t sequence, SystemTime now);

private:
    std::map<std::uint64_t, SystemTime> seen_;
};

}  // namespace cloudapi::accounts::heartbeat
