#include "platform/local_address.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace cloudapi::platform {

namespace {

using boost::asio::ip::udp;

constexpr unsigned short kDnsPort = 53;

std::optional<std::string> local_address_towards(udp::socket& socket,
                                                 const boost::asio::ip::address_v4& target) {
    boost::system::error_code ec;
    socket.connect(udp::endpoint(target, kDnsPort), ec);
    if (ec) {
        return std::nullopt;
    }
    const udp::endpoint local = socket.local_endpoint(ec);
    if (ec) {
        return std::nullopt;
    }
    return local.address().to_string();
}

}  // namespace

std::optional<std::string> local_ipv4_address_towards(
    std::span<const boost::asio::ip::address_v4> targets) {
    boost::asio::io_context context;
    udp::socket socket(context);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (ec) {
        return std::nullopt;
    }
    socket.bind(udp::endpoint(boost::asio::ip::address_v4::any(), 0), ec);
    if (ec) {
        return std::nullopt;
    }
    for (const auto& target : targets) {
        if (auto address = local_address_towards(socket, target)) {
            return address;
        }
    }
    return std::nullopt;
}

}  // namespace cloudapi::platform
