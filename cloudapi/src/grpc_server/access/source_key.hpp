// The key under which a client's failures are counted: its address group
// (net/address_group.hpp), the same by which its connections are capped.
#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

namespace cloudapi::grpc_server::access {

std::string source_key(const boost::asio::ip::address& address);

}  // namespace cloudapi::grpc_server::access
