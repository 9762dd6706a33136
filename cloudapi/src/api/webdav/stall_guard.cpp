/*
 * Keeps one atomic deadline in clock ticks and a coroutine that sleeps towards it, reading it
 * afresh after each sleep so that arming or disarming takes effect without waking the sleeper.
 */
#include "api/webdav/stall_guard.hpp"

#include <algorithm>

namespace cloudapi::api {

namespace {

// How often an unarmed or far deadline is looked at again.
constexpr Clock::Duration kPoll = std::chrono::milliseconds(250);

std::int64_t ticks(Clock::SteadyTime time) { return time.time_since_epoch().count(); }

}  // namespace

void StallGuard::arm(Clock::Duration limit) {
    deadline_.store(ticks(clock().now() + limit), std::memory_order_relaxed);
}

void StallGuard::disarm() { deadline_.store(kDisarmed, std::memory_order_relaxed); }

Task<void> StallGuard::expired() {
    for (;;) {
        const auto now = clock().now();
        const std::int64_t deadline = deadline_.load(std::memory_order_relaxed);
        if (deadline != kDisarmed && ticks(now) >= deadline) co_return;
        // The sleep is capped at kPoll, so a deadline set meanwhile is noticed at the next wake.
        auto wake = now + kPoll;
        if (deadline != kDisarmed) {
            wake = std::min(wake, Clock::SteadyTime(Clock::Duration(deadline)));
        }
        co_await clock().sleep_until(wake);
    }
}

}  // namespace cloudapi::api
