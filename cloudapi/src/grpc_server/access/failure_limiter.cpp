#include "grpc_server/access/failure_limiter.hpp"

#include <algorithm>
#include <chrono>

namespace cloudapi::grpc_server {

namespace {

using namespace std::chrono_literals;

// Ten wrong tokens in a row pass unhindered (a client with a stale token
// retrying a few calls), then ten a second for the whole process.
constexpr auto kInterval = 100ms;
constexpr std::size_t kBurst = 10;
constexpr auto kMaxWait = 5s;

}  // namespace

FailureLimiter::FailureLimiter(Duration interval, std::size_t burst, Duration max_wait)
    : interval_(interval),
      tolerance_(interval * static_cast<Duration::rep>(burst > 0 ? burst - 1 : 0)),
      max_wait_(max_wait) {}

FailureLimiter::Duration FailureLimiter::wait_for_turn(SteadyTime now) const {
    const SteadyTime arrival = std::max(theoretical_arrival_, now);
    return std::max(Duration::zero(), arrival - tolerance_ - now);
}

FailureLimiter::Duration FailureLimiter::take_turn(SteadyTime now) {
    const Duration wait = wait_for_turn(now);
    theoretical_arrival_ = std::max(theoretical_arrival_, now) + interval_;
    return wait;
}

std::optional<FailureLimiter::Turn> FailureLimiter::before_check(SteadyTime now) {
    std::lock_guard lock(mutex_);
    const Duration wait = wait_for_turn(now);
    if (wait == Duration::zero()) {
        return std::nullopt;
    }
    if (wait > max_wait_) {
        return Turn{true, Duration::zero()};
    }
    return Turn{false, take_turn(now)};
}

FailureLimiter::Turn FailureLimiter::after_failure(SteadyTime now) {
    std::lock_guard lock(mutex_);
    return Turn{false, std::min(take_turn(now), max_wait_)};
}

FailureLimiter& token_failure_limiter() {
    static FailureLimiter limiter(kInterval, kBurst, kMaxWait);
    return limiter;
}

}  // namespace cloudapi::grpc_server
