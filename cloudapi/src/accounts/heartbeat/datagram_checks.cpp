/*
 * Decides whether a received datagram may be acted on. read_datagram checks size, sender and
 * minimum length, in that order, before it decodes anything; SeenMessages then tells a new service
 * message from a repeat by its sequence number. The caller has to serialise access to
 * SeenMessages, which takes no lock.
 */
#include "accounts/heartbeat/datagram_checks.hpp"

#include <chrono>
#include <string_view>

#include "kit/logging/logging.hpp"
#include "kit/utf8.hpp"
#include "accounts/heartbeat/log_target.hpp"

namespace cloudapi::accounts::heartbeat {

using kit::utf8_lossy;

namespace {

constexpr std::size_t kSequenceBytes = 8;
constexpr auto kDuplicateWindow = std::chrono::seconds(61);

// Starts at the highest byte and shifts down to the first: bytes 01 02 followed by six zeros give
// 0x0201, which is 513.
std::uint64_t sequence_of(const std::uint8_t* bytes) {
    std::uint64_t sequence = 0;
    for (int i = 7; i >= 0; --i) sequence = (sequence << 8) | bytes[i];
    return sequence;
}

}  // namespace

std::optional<Datagram> read_datagram(std::span<const std::uint8_t> bytes, const Udp::endpoint& source,
                                      const std::optional<Udp::endpoint>& peer) {
    if (bytes.size() > kMaxDatagram) {
        TV_DEBUG(kTarget, "udp message over {} bytes from {} dropped", kMaxDatagram, source.address().to_string());
        return std::nullopt;
    }
    // Address and port must both match. An empty peer is unequal to every endpoint.
    if (peer != source) {
        // Debug only: a flood of forged datagrams must not flood the logs.
        TV_DEBUG(kTarget, "udp message from {}:{} dropped: not the heartbeat server", source.address().to_string(),
                 source.port());
        return std::nullopt;
    }
    if (bytes.size() < kSequenceBytes) {
        TV_ERROR(kTarget, "invalid udp message received, len < 8: {}", bytes.size());
        return std::nullopt;
    }
    Datagram datagram;
    datagram.sequence = sequence_of(bytes.data());
    TV_DEBUG(kTarget, "received udp packet with sequence: {} len: {}", datagram.sequence, bytes.size());
    if (!datagram.acknowledgement()) {
        datagram.payload = utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()) + kSequenceBytes,
                                                       bytes.size() - kSequenceBytes));
    }
    return datagram;
}

bool SeenMessages::first_time(std::uint64_t sequence, SystemTime now) {
    if (seen_.contains(sequence)) {
        TV_INFO(kTarget, "sequence already received: {}", sequence);
        return false;
    }
    seen_.emplace(sequence, now);
    // An entry 61 s old goes, one 60 s old stays. An entry that lies in the future because the
    // clock was set back stays too.
    std::erase_if(seen_, [now](const auto& item) {
        return now >= item.second && now - item.second >= kDuplicateWindow;
    });
    return true;
}

}  // namespace cloudapi::accounts::heartbeat
