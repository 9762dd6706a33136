/*
 * Plays the far end of a UDP conversation on the loopback interface. The constructor binds a
 * socket and learns its port, which server_text turns into an address to hand to a client. receive
 * then splits an arriving datagram into an 8-byte little-endian sequence number and a payload, and
 * keeps the sender's address so that send_to can answer it with bytes built by datagram.
 */
#include "support/fake_heartbeat_peer.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace cloudapi::testing {

FakeHeartbeatPeer::FakeHeartbeatPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) throw std::runtime_error("udp socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("udp bind");
    }
    // The socket was bound with port 0, so the kernel chose a free port that has to be read back
    // here.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

FakeHeartbeatPeer::~FakeHeartbeatPeer() {
    if (fd_ >= 0) ::close(fd_);
}

std::string FakeHeartbeatPeer::server_text() const { return "127.0.0.1:" + std::to_string(port_); }

std::optional<FakeHeartbeatPeer::Datagram> FakeHeartbeatPeer::receive(std::chrono::milliseconds timeout) {
    // A fixed deadline means that skipped short datagrams use up the wait instead of restarting
    // it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return std::nullopt;
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buffer[2048];
        Datagram got;
        socklen_t length = sizeof got.source;
        const auto size = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&got.source),
                                     &length);
        if (size < 8) continue;
        // Byte 7 is the most significant: 02 01 followed by six zeros gives 258. The unsigned cast
        // stops bytes of 0x80 and above from sign-extending over the bits already gathered.
        for (int i = 7; i >= 0; --i) got.sequence = (got.sequence << 8) | static_cast<unsigned char>(buffer[i]);
        got.payload.assign(buffer + 8, static_cast<std::size_t>(size) - 8);
        return got;
    }
}

std::string FakeHeartbeatPeer::datagram(std::uint64_t sequence, std::string_view payload) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((sequence >> (8 * i)) & 0xff);
    bytes.append(payload);
    return bytes;
}

void FakeHeartbeatPeer::send_to(const sockaddr_in& to, std::string_view bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace cloudapi::testing
