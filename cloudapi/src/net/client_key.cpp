/*
 * Picks the limit key of a connection: the owning user for a loopback peer, the address group for
 * other peers and for a loopback peer whose owner is not found.
 */
#include "net/client_key.hpp"

#include <fmt/format.h>

#include "net/address_group.hpp"
#include "platform/tcp_peer_owner.hpp"

namespace cloudapi::net {

namespace {

bool is_loopback(const boost::asio::ip::address& address) {
    // The IPv6 loopback test matches only ::1, so a mapped IPv4 address is unwrapped first.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
    }
    return address.is_loopback();
}

}  // namespace

std::string client_key(const boost::asio::ip::tcp::endpoint& remote,
                       const boost::asio::ip::tcp::endpoint& local) {
    if (is_loopback(remote.address())) {
        if (auto uid = platform::local_tcp_peer_uid(remote, local)) {
            return fmt::format("local user {}", *uid);
        }
    }
    return address_group(remote.address());
}

}  // namespace cloudapi::net
