#include "platform/net_adapters.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include "platform/os_text.hpp"

namespace cloudapi::platform {

using kit::Result;
using kit::fail;
using kit::io_error_from_errno;
using kit::utf8_lossy;

namespace {

struct FreeIfaddrs {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

using IfaddrsList = std::unique_ptr<ifaddrs, FreeIfaddrs>;

std::array<std::uint8_t, 6> mac_of(const sockaddr_ll& link) {
    std::array<std::uint8_t, 6> mac{};
    const std::size_t length = std::min<std::size_t>(link.sll_halen, mac.size());
    std::memcpy(mac.data(), link.sll_addr, length);
    return mac;
}

// The physical address of each interface, by name.
std::map<std::string, std::array<std::uint8_t, 6>> link_addresses(const ifaddrs* list) {
    std::map<std::string, std::array<std::uint8_t, 6>> macs;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_addr != nullptr && item->ifa_addr->sa_family == AF_PACKET) {
            macs[item->ifa_name] = mac_of(*reinterpret_cast<const sockaddr_ll*>(item->ifa_addr));
        }
    }
    return macs;
}

bool carries_ipv4(const ifaddrs& item) {
    return item.ifa_addr != nullptr && item.ifa_addr->sa_family == AF_INET &&
           (item.ifa_flags & IFF_LOOPBACK) == 0;
}

// An interface with several IPv4 addresses is listed once, where its first
// address appears.
std::vector<NetAdapter> ipv4_adapters(const ifaddrs* list) {
    const auto macs = link_addresses(list);
    std::vector<NetAdapter> adapters;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (!carries_ipv4(*item)) {
            continue;
        }
        std::string name = utf8_lossy(item->ifa_name);
        const bool listed = std::ranges::any_of(
            adapters, [&](const NetAdapter& adapter) { return adapter.name == name; });
        if (listed) {
            continue;
        }
        // An address label such as "eth0:1" belongs to the link "eth0".
        const std::string_view label = item->ifa_name;
        const auto mac = macs.find(std::string(label.substr(0, label.find(':'))));
        adapters.push_back({std::move(name), mac == macs.end() ? std::array<std::uint8_t, 6>{}
                                                               : mac->second});
    }
    return adapters;
}

}  // namespace

Result<std::vector<NetAdapter>> list_ipv4_adapters() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        return fail(io_error_from_errno(errno, "getifaddrs"));
    }
    const IfaddrsList list(raw);
    return ipv4_adapters(list.get());
}

std::string mac_text(const std::array<std::uint8_t, 6>& mac) {
    return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", mac[0], mac[1], mac[2], mac[3],
                       mac[4], mac[5]);
}

}  // namespace cloudapi::platform
