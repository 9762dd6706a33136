/*
 * Finds the user id behind a local TCP connection by sending the kernel one socket diagnostics
 * request and reading the reply. Addresses are first brought to one family, then written with the
 * ports into the request as seen from the peer's side. Each call opens its own netlink socket and
 * closes it before returning. A failure at any step gives nullopt, which therefore does not tell
 * "no such socket" from "could not ask".
 */
#include "platform/tcp_peer_owner.hpp"

#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cloudapi::platform {

namespace {

using boost::asio::ip::address;

// An IPv4-mapped IPv6 address is the IPv4 address it carries: a client
// that connected over IPv4 to a dual-stack listener has an IPv4 socket.
address unmapped(const address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    }
    return a;
}

// The field has room for 16 bytes. An IPv4 address fills the first 4 and leaves the rest zero;
// to_bytes already gives network byte order, so nothing is swapped.
void put_address(const address& a, __be32 (&out)[4]) {
    std::memset(out, 0, sizeof out);
    if (a.is_v4()) {
        const auto bytes = a.to_v4().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    } else {
        const auto bytes = a.to_v6().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    }
}

// Header and request lie back to back, as netlink expects, so one send carries both and the
// header's length is the size of the whole struct.
struct Query {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

}  // namespace

std::optional<uid_t> local_tcp_peer_uid(const boost::asio::ip::tcp::endpoint& peer,
                                        const boost::asio::ip::tcp::endpoint& local) {
    const address from = unmapped(peer.address());
    const address to = unmapped(local.address());
    // One socket cannot join an IPv4 end to an IPv6 end, so there is nothing to ask for.
    if (from.is_v4() != to.is_v4()) return std::nullopt;

    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    Query query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag this asks for the single socket with the given addresses and ports, not
    // for a list.
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = from.is_v4() ? AF_INET : AF_INET6;
    query.request.sdiag_protocol = IPPROTO_TCP;
    // One bit per TCP state; all set means the state does not narrow the search.
    query.request.idiag_states = ~0U;
    // The peer's socket: its source is the peer, its destination us.
    query.request.id.idiag_sport = htons(peer.port());
    query.request.id.idiag_dport = htons(local.port());
    put_address(from, query.request.id.idiag_src);
    put_address(to, query.request.id.idiag_dst);
    // A cookie would pin the request to one known socket; this value tells the kernel to match by
    // addresses and ports alone.
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> uid;
    if (::sendto(fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof query)) {
        // The buffer is read through nlmsghdr pointers, so it needs that type's alignment, which a
        // plain char array does not promise.
        alignas(nlmsghdr) char buffer[8192];
        // The kernel answers within the send, so the answer is waiting.
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            auto* message = reinterpret_cast<nlmsghdr*>(buffer);
            auto left = static_cast<unsigned>(got);
            for (; NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
                // A lookup that finds no socket is answered with an error message, whose type
                // differs; the result then stays absent.
                if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
                // The length must cover the whole inet_diag_msg before its fields are read.
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
                const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
                // Both sides are in network byte order, so they compare directly. A reply about a
                // socket with other ports is not taken as the peer's.
                if (found->id.idiag_sport == query.request.id.idiag_sport &&
                    found->id.idiag_dport == query.request.id.idiag_dport) {
                    uid = found->idiag_uid;
                    break;
                }
            }
        }
    }
    ::close(fd);
    return uid;
}

}  // namespace cloudapi::platform
