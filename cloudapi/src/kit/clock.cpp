/*
 * Tells tasks the time and lets them sleep until a deadline, on the system's clocks or on one
 * moved by hand. The shared sleeps all rest on quiet_sleep_until, which reports a wait cut short
 * as false; sleep_until turns that into an exception. The manual clock keeps both its times and
 * its sleepers in one state under one mutex, and advance completes the sleepers that have come
 * due. clock() gives the clock installed for the whole process, which a ScopedClock replaces while
 * it lives.
 */
#include "kit/clock.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "kit/wait_queue.hpp"

namespace cloudapi::kit {

Task<bool> Clock::quiet_sleep(Duration duration) {
    const bool reached = co_await quiet_sleep_until(now() + duration);
    co_return reached;
}

Task<void> Clock::sleep_until(SteadyTime deadline) {
    const bool reached = co_await quiet_sleep_until(deadline);
    if (!reached) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

Task<void> Clock::sleep(Duration duration) { co_await sleep_until(now() + duration); }

Clock::SteadyTime RealClock::now() const { return std::chrono::steady_clock::now(); }

Clock::SystemTime RealClock::system_now() const { return std::chrono::system_clock::now(); }

Task<bool> RealClock::quiet_sleep_until(SteadyTime deadline) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    // With as_tuple a cancelled wait arrives as an error code to test instead of being thrown.
    const auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !error;
}

struct ManualClock::State {
    using Signature = void(boost::system::error_code);
    using Sleepers = detail::WaitList<Signature, SteadyTime>;

    // Completes the sleeper only if it was still queued: advance may have taken it out first, and
    // a handler must be completed just once.
    void withdraw(Sleepers::Node& node) {
        std::lock_guard lock(mutex);
        if (sleepers.erase(node)) node.complete(detail::cancelled_error());
    }

    mutable std::mutex mutex;
    // Both times start at the real ones and from then on move only through advance, by the same
    // amount.
    SteadyTime steady = std::chrono::steady_clock::now();
    SystemTime system = std::chrono::system_clock::now();
    Sleepers sleepers;
};

namespace {

auto async_sleep(const std::shared_ptr<ManualClock::State>& state, Clock::SteadyTime deadline) {
    // The initiation stays in the sleeper's frame while it sleeps, and the
    // state holds the sleeper: a strong reference here would keep both alive
    // for ever once the clock is gone with a task still asleep on it.
    auto initiate = [weak = std::weak_ptr(state), deadline](auto handler) {
        auto state = weak.lock();
        if (!state) {
            detail::post_completion(std::move(handler), detail::cancelled_error());
            return;
        }
        // One hold of the lock covers the deadline test and the queueing; an advance in between
        // would pass the deadline without seeing this sleeper, which would then sleep on.
        std::lock_guard lock(state->mutex);
        // A deadline equal to the present time counts as reached, the same rule as in advance.
        if (deadline <= state->steady) {
            detail::post_completion(std::move(handler), boost::system::error_code{});
            return;
        }
        auto node = state->sleepers.push_back(deadline, std::move(handler));
        detail::withdraw_on_cancel(state, node);
    };
    return boost::asio::async_initiate<const decltype(boost::asio::as_tuple(boost::asio::use_awaitable))&,
                                       ManualClock::State::Signature>(
        std::move(initiate), boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}

Clock::SteadyTime ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->steady;
}

Clock::SystemTime ManualClock::system_now() const {
    std::lock_guard lock(state_->mutex);
    return state_->system;
}

Task<bool> ManualClock::quiet_sleep_until(SteadyTime deadline) {
    const auto [error] = co_await async_sleep(state_, deadline);
    co_return !error;
}

void ManualClock::advance(Duration duration) {
    std::lock_guard lock(state_->mutex);
    state_->steady += duration;
    // The system clock may tick in coarser units than the steady one, so the conversion is
    // explicit and drops any remainder.
    state_->system += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    const SteadyTime now = state_->steady;
    // With sleepers due at 12, 15 and 20 s, advancing from 10 s by 5 s completes the first two and
    // leaves the third queued.
    for (auto& node : state_->sleepers.take_if([now](auto& n) { return n.payload <= now; }))
        node->complete(boost::system::error_code{});
}

// Moves the clock just far enough to wake the earliest sleeper, along with others due by then. At
// 10 s with deadlines 12 and 15 it advances by 2 s and wakes only the first. Returns false, with
// the time unchanged, when nobody sleeps.
bool ManualClock::advance_to_next_deadline() {
    std::optional<SteadyTime> next;
    {
        // Held only for the search: now and advance lock the same mutex, which a thread must not
        // lock twice.
        std::lock_guard lock(state_->mutex);
        state_->sleepers.for_each([&next](const auto& node) {
            if (!next || node.payload < *next) next = node.payload;
        });
    }
    if (!next) return false;
    // Another thread may have moved the clock past it meanwhile.
    advance(std::max(*next - now(), Duration::zero()));
    return true;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(state_->mutex);
    return state_->sleepers.size();
}

namespace {

RealClock& real_clock() {
    // Never destroyed: runtime threads may still sleep on it while the
    // process's static objects are destroyed at exit.
    static RealClock* const clock = new RealClock;
    return *clock;
}

// A static inside a function is set up on first use, so the clock also works when called while
// other static objects are being constructed.
std::atomic<Clock*>& installed_clock() {
    static std::atomic<Clock*> clock{&real_clock()};
    return clock;
}

}  // namespace

// The acquire pairs with the release in ScopedClock, so a thread that sees a replacement also sees
// it fully constructed.
Clock& clock() { return *installed_clock().load(std::memory_order_acquire); }

// Remembers the clock it found and puts that one back, so scopes may nest but must end in reverse
// order: with B installed over A, ending B restores A. The replacement must outlive its use, since
// only its address is kept.
ScopedClock::ScopedClock(Clock& replacement)
    : previous_(installed_clock().exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { installed_clock().store(previous_, std::memory_order_release); }

}  // namespace cloudapi::kit
