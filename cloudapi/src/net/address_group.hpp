// The group a client address belongs to for per-client limits: its IPv4
// address (also when it comes IPv4-mapped), or the /64 network of its IPv6
// address, since one IPv6 host is handed a whole /64 and may rotate
// through it.
#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

namespace cloudapi::net {

std::string address_group(const boost::asio::ip::address& address);

}  // namespace cloudapi::net
