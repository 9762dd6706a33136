/*
 * Compares before storing, so a repeated server or interval costs a read and no write; the one
 * shared target is built on first call.
 */
#include "accounts/heartbeat_target.hpp"

namespace cloudapi::accounts {

void HeartbeatTarget::set_heartbeat_server(const std::string& server) {
    if (server_.get() == server) return;
    server_.set(server);
}

void HeartbeatTarget::set_heartbeat_interval(std::uint64_t interval) {
    if (interval_.get() == interval) return;
    interval_.set(interval);
}

HeartbeatTarget& heartbeat_target() {
    static HeartbeatTarget target;
    return target;
}

}  // namespace cloudapi::accounts
