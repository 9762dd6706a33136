// Who a request comes from for per-client limits: a peer on this machine by
// the Unix user owning its socket, so that another local user never shares
// the service owner's count and one user's many loopback addresses are one
// client; any other peer by its address group (address_group.hpp).
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace cloudapi::net {

std::string client_key(const boost::asio::ip::tcp::endpoint& remote,
                       const boost::asio::ip::tcp::endpoint& local);

}  // namespace cloudapi::net
