// The account service's heartbeat side for tests: a UDP socket on
// 127.0.0.1 that receives the device's heartbeats and acknowledgements and
// sends acknowledgements and pushed messages back, as the service does.
//
//   FakeHeartbeatPeer peer;
//   target.set_heartbeat_server(peer.server_text());
//   auto beat = peer.receive(std::chrono::seconds(5));
//   peer.send_to(beat->source, FakeHeartbeatPeer::datagram(beat->sequence));
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <netinet/in.h>

namespace cloudapi::testing {

class FakeHeartbeatPeer {
public:
    FakeHeartbeatPeer();
    ~FakeHeartbeatPeer();
    FakeHeartbeatPeer(const FakeHeartbeatPeer&) = delete;
    FakeHeartbeatPeer& operator=(const FakeHeartbeatPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>", as the account status names a heartbeat server.
    std::string server_text() const;

    struct Datagram {
        std::uint64_t sequence = 0;
        // The bytes after the sequence number.
        std::string payload;
        sockaddr_in source{};
    };

    // The next datagram of at least 8 bytes within `timeout`.
    std::optional<Datagram> receive(std::chrono::milliseconds timeout);

    // The sequence number, little-endian, then `payload`.
    static std::string datagram(std::uint64_t sequence, std::string_view payload = {});
    void send_to(const sockaddr_in& to, std::string_view bytes);

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace cloudapi::testing
