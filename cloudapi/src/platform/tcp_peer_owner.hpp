// Who owns the other end of a TCP connection made on this machine: the
// user id of the socket the peer connected from, asked of the kernel's
// socket diagnostics (NETLINK_SOCK_DIAG) by the connection's four-tuple.
#pragma once

#include <optional>

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

namespace cloudapi::platform {

// The user id owning the socket at `peer` that is connected to `local`
// (both ends on this host, as for a loopback connection); absent when no
// such socket is found or the kernel cannot be asked.
std::optional<uid_t> local_tcp_peer_uid(const boost::asio::ip::tcp::endpoint& peer,
                                        const boost::asio::ip::tcp::endpoint& local);

}  // namespace cloudapi::platform
