/*
 * Leaves the grouping to net::address_group, so addresses of one group share one key.
 */
#include "grpc_server/access/source_key.hpp"

#include "net/address_group.hpp"

namespace cloudapi::grpc_server::access {

std::string source_key(const boost::asio::ip::address& address) { return net::address_group(address); }

}  // namespace cloudapi::grpc_server::access
