/*
 * Paces failed secret checks, per source and for the whole process. Pace holds the arithmetic and
 * has no lock; the two limiters wrap it in a mutex and pass in their rule. `refuses` only looks,
 * while on_failure takes a turn and returns the wait. Nothing here sleeps: the caller has to wait
 * before answering.
 */
#include "grpc_server/access/failure_limiter.hpp"

#include <algorithm>
#include <chrono>

namespace cloudapi::grpc_server::access {

using kit::Clock;

namespace {

using namespace std::chrono_literals;

// Ten wrong secrets in a row pass unhindered (a client with a stale token
// retrying a few calls), then ten a second.
constexpr PaceRule kRule{100ms, 10, 5s};
// Sources remembered at most: an address's entry costs about a hundred
// bytes, so rotating addresses cannot grow memory.
constexpr std::size_t kSourceCapacity = 4096;

// With 100 ms and a burst of 10 this is 900 ms. The test keeps a burst of 0 from wrapping around;
// it then acts like a burst of 1.
Clock::Duration tolerance(const PaceRule& rule) {
    return rule.interval * static_cast<Clock::Duration::rep>(rule.burst > 0 ? rule.burst - 1 : 0);
}

}  // namespace

// Ten failures at one instant move the arrival time 1000 ms ahead, so the eleventh waits 1000 -
// 900 = 100 ms. An arrival time in the past counts as `now`, so a long quiet spell earns no more
// than one burst.
Clock::Duration Pace::wait_for_turn(const PaceRule& rule, Clock::SteadyTime now) const {
    const Clock::SteadyTime arrival = std::max(theoretical_arrival_, now);
    return std::max(Clock::Duration::zero(), arrival - tolerance(rule) - now);
}

bool Pace::refuses(const PaceRule& rule, Clock::SteadyTime now) const {
    return wait_for_turn(rule, now) > rule.max_wait;
}

FailureTurn Pace::take_turn(const PaceRule& rule, Clock::SteadyTime now) {
    const Clock::Duration wait = wait_for_turn(rule, now);
    // Under kRule, 60 failures at one instant are accepted, the last waiting exactly 5 s; the next
    // would wait 5.1 s and is refused without moving the arrival time.
    if (wait > rule.max_wait) {
        return FailureTurn{true, Clock::Duration::zero()};
    }
    theoretical_arrival_ = std::max(theoretical_arrival_, now) + rule.interval;
    return FailureTurn{false, wait};
}

bool FailureLimiter::refuses(Clock::SteadyTime now) const {
    std::lock_guard lock(mutex_);
    return pace_.refuses(rule_, now);
}

FailureTurn FailureLimiter::on_failure(Clock::SteadyTime now) {
    std::lock_guard lock(mutex_);
    return pace_.take_turn(rule_, now);
}

bool SourceLimiter::refuses(const std::string& source, Clock::SteadyTime now) {
    std::lock_guard lock(mutex_);
    const Pace* pace = paces_.get(source);
    // A source without an entry is not refused, and asking about it adds none.
    return pace != nullptr && pace->refuses(rule_, now);
}

FailureTurn SourceLimiter::on_failure(const std::string& source, Clock::SteadyTime now) {
    std::lock_guard lock(mutex_);
    Pace* pace = paces_.get(source);
    if (pace == nullptr) {
        // The entry is fetched again after the insertion so that the turn is recorded in the
        // stored pace. The lock covers both steps, so two first failures cannot reset each other.
        paces_.put(source, Pace{});
        pace = paces_.get(source);
    }
    return pace->take_turn(rule_, now);
}

std::size_t SourceLimiter::size() const {
    std::lock_guard lock(mutex_);
    return paces_.size();
}

SourceLimiter& source_failure_limiter() {
    static SourceLimiter limiter(kRule, kSourceCapacity);
    return limiter;
}

FailureLimiter& password_failure_limiter() {
    static FailureLimiter limiter(kRule);
    return limiter;
}

}  // namespace cloudapi::grpc_server::access
