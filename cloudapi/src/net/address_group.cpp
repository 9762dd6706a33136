/*
 * Builds the text key of an address, giving an IPv4-mapped address the same key as its plain IPv4
 * form.
 */
#include "net/address_group.hpp"

#include <fmt/format.h>

namespace cloudapi::net {

std::string address_group(const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        return address.to_v4().to_string();
    }
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    }
    const auto bytes = v6.to_bytes();
    std::string key;
    // The first eight bytes are the /64 prefix; zeros are kept, so each pair gives four hex
    // digits.
    for (std::size_t i = 0; i < 8; i += 2) {
        key += fmt::format("{:02x}{:02x}:", bytes[i], bytes[i + 1]);
    }
    // The loop left a trailing colon, so this completes the "::".
    key += ":/64";
    return key;
}

}  // namespace cloudapi::net
