// The heartbeat server's datagrams as the client's listener takes them:
// the size, sender and sequence checks (the input is the datagram, sent
// from the heartbeat server, from another host and before any heartbeat
// went out), the repeat check of the service's messages, and the message
// after the sequence number, read as one of the tagged messages. Only the
// server's datagrams pass; a message is taken once, and its text is UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <optional>
#include <span>

#include <boost/asio/ip/address.hpp>

#include "accounts/heartbeat/datagram_checks.hpp"
#include "accounts/heartbeat/heartbeat_message.hpp"
#include "kit/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cloudapi::accounts::heartbeat;
    using cloudapi::accounts::heartbeat::SeenMessages;
    using cloudapi::accounts::heartbeat::SystemTime;
    using cloudapi::accounts::heartbeat::Udp;
    using cloudapi::accounts::heartbeat::parse_heartbeat_message;
    using cloudapi::accounts::heartbeat::read_datagram;
    const Udp::endpoint server(boost::asio::ip::make_address("198.51.100.4"), 30100);
    const Udp::endpoint stranger(boost::asio::ip::make_address("198.51.100.5"), 30100);
    const std::span<const std::uint8_t> bytes(data, size);
    if (read_datagram(bytes, stranger, server) || read_datagram(bytes, server, std::nullopt)) std::abort();
    auto datagram = read_datagram(bytes, server, server);
    if (!datagram || datagram->acknowledgement()) return 0;
    if (!cloudapi::kit::is_valid_utf8(datagram->payload)) std::abort();
    SeenMessages seen;
    const SystemTime now(std::chrono::seconds(1767225600));
    if (!seen.first_time(datagram->sequence, now) || seen.first_time(datagram->sequence, now)) std::abort();
    (void)parse_heartbeat_message(datagram->payload);
    return 0;
}
