#include "net/connection_activity.hpp"

namespace cloudapi::net {

ConnectionActivity::ConnectionActivity() : idle_since_(Clock::now().time_since_epoch().count()) {}

void ConnectionActivity::set_idle() {
    idle_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void ConnectionActivity::set_busy() { idle_since_.store(kBusy, std::memory_order_relaxed); }

std::optional<ConnectionActivity::Clock::time_point> ConnectionActivity::idle_since() const {
    auto since = idle_since_.load(std::memory_order_relaxed);
    if (since == kBusy) return std::nullopt;
    return Clock::time_point(Clock::duration(since));
}

}  // namespace cloudapi::net
