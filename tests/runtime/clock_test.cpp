/*
 * Checks sleeping and time keeping on the manual and the real clock, and races between quiet
 * waits. Code under test reaches time through clock(), and ScopedClock swaps in a ManualClock for
 * the length of a scope, so hours pass in an instant. Tests first wait until the expected number
 * of sleeps is registered and only then advance the clock or abort a task.
 */
#include "kit/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kit/async_event.hpp"
#include "kit/runtime.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi {

using cloudapi::kit::AsyncEvent;
using cloudapi::kit::Clock;
using cloudapi::kit::ManualClock;
using cloudapi::kit::Runtime;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::Task;
using cloudapi::kit::clock;
using cloudapi::kit::spawn_task;

namespace {

using namespace std::chrono_literals;

// The clock is looked up when the task runs, not when it is created, so a ScopedClock must already
// be installed by then. A cancelled sleep throws, which skips the count.
Task<void> sleep_then_flag(Clock::Duration duration, std::atomic<int>& woke) {
    co_await clock().sleep(duration);
    ++woke;
}

// Spawned tasks run on other threads and may not have reached their sleep yet. Without this wait,
// the effect of an advance would depend on timing.
void wait_for_sleepers(const ManualClock& manual, std::size_t count) {
    while (manual.sleepers() != count) std::this_thread::yield();
}

TEST(ManualClockTest, AdvancingWakesExactlyTheSleepersThatAreDue) {
    Runtime runtime("test", 2);
    ManualClock manual;
    ScopedClock installed(manual);
    const auto start = manual.now();
    const auto wall_start = manual.system_now();
    std::atomic<int> woke{0};

    runtime.spawn(sleep_then_flag(30s, woke));
    runtime.spawn(sleep_then_flag(10s, woke));
    runtime.spawn(sleep_then_flag(3600s, woke));
    wait_for_sleepers(manual, 3);

    manual.advance(9s);
    EXPECT_EQ(manual.sleepers(), 3u);
    manual.advance(1s);  // the 10 s sleeper is due now
    EXPECT_EQ(manual.sleepers(), 2u);
    // Brings the time to 9 + 1 + 25 = 35 s, past the 30 s deadline but far from the 3600 s one.
    manual.advance(25s);
    // The sleeper count drops within advance itself, while the woken task still has to run on a
    // worker. The flag is therefore polled, where this count is checked directly.
    EXPECT_EQ(manual.sleepers(), 1u);
    while (woke.load() != 2) std::this_thread::yield();

    EXPECT_EQ(manual.now() - start, 35s);
    EXPECT_EQ(manual.system_now() - wall_start, 35s);
    // 35 s plus one hour passes the last deadline. The clock is destroyed before the runtime, so
    // no task should be left sleeping on it.
    manual.advance(1h);
    while (woke.load() != 3) std::this_thread::yield();
}

TEST(ManualClockTest, ACancelledSleepLeavesTheClock) {
    Runtime runtime("test", 1);
    ManualClock manual;
    ScopedClock installed(manual);
    std::atomic<int> woke{0};
    auto sleeper = spawn_task(runtime, sleep_then_flag(60s, woke));
    wait_for_sleepers(manual, 1);
    sleeper.abort();
    auto outcome = runtime.block_on(sleeper.join());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().cancelled());
    EXPECT_EQ(manual.sleepers(), 0u);
    // Goes past the 60 s deadline: a sleep left behind by the cancelled task would be due now and
    // raise the count.
    manual.advance(120s);
    EXPECT_EQ(woke.load(), 0);
}

// Keeps what a quiet wait ended with: 1 reached, 0 cancelled; -1 when it
// ended with an exception instead.
Task<bool> kept(Task<bool> wait, std::atomic<int>& ended) {
    try {
        // An awaitable can only be moved, and awaited once, hence the move.
        const bool reached = co_await std::move(wait);
        // Stored apart from the return value, because a race hands back only the winner's result
        // and the loser's would be lost.
        ended = reached ? 1 : 0;
        co_return reached;
    } catch (...) {
        ended = -1;
        throw;
    }
}

// A race of an event and a sleep, both quiet: which side won and what each
// side ended with.
struct QuietRace {
    // None of the recorded endings, nor a winner index of 0 or 1, equals 99, so a 99 left over
    // means that side never ended.
    std::size_t winner = 99;
    int event_ended = 99;
    int sleep_ended = 99;
};

Task<QuietRace> race_event_and_sleep(std::shared_ptr<AsyncEvent> event, Clock::Duration sleep) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::atomic<int> event_ended{99};
    std::atomic<int> sleep_ended{99};
    // The operator cancels the loser and resumes only after both sides have ended. Both atomics
    // are thus final when read below, and the index is 0 for the event and 1 for the sleep.
    auto raced = co_await (kept(event->quiet_wait(), event_ended) || kept(clock().quiet_sleep(sleep), sleep_ended));
    co_return QuietRace{raced.index(), event_ended.load(), sleep_ended.load()};
}

// The losing side of a race of quiet waits is cancelled and ends with false
// rather than an exception, on either clock and whichever side wins.
TEST(QuietWaitTest, TheLosingSideEndsWithFalse) {
    Runtime runtime("test", 1);
    {
        auto event = std::make_shared<AsyncEvent>();
        // Set before the race starts, so the event side wins although the sleep would last an
        // hour.
        event->set();
        const QuietRace race = runtime.block_on(race_event_and_sleep(event, 1h));
        EXPECT_EQ(race.winner, 0u);
        EXPECT_EQ(race.event_ended, 1);
        EXPECT_EQ(race.sleep_ended, 0);
    }
    {
        const QuietRace race = runtime.block_on(race_event_and_sleep(std::make_shared<AsyncEvent>(), 1ms));
        EXPECT_EQ(race.winner, 1u);
        EXPECT_EQ(race.event_ended, 0);
        EXPECT_EQ(race.sleep_ended, 1);
    }
    ManualClock manual;
    ScopedClock installed(manual);
    for (const bool event_first : {true, false}) {
        auto event = std::make_shared<AsyncEvent>();
        auto racing = spawn_task(runtime, race_event_and_sleep(event, 10s));
        // The race runs on the worker while this thread drives it, so the sleep must be registered
        // before the event is set or time moves.
        wait_for_sleepers(manual, 1);
        if (event_first) {
            event->set();
        } else {
            manual.advance(10s);
        }
        const auto race = runtime.block_on(racing.join());
        ASSERT_TRUE(race.has_value());
        EXPECT_EQ(race->winner, event_first ? 0u : 1u);
        EXPECT_EQ(race->event_ended, event_first ? 1 : 0);
        EXPECT_EQ(race->sleep_ended, event_first ? 0 : 1);
        // No sleeper may remain, whether its sleep came due or was cancelled; the next round again
        // waits for exactly one.
        EXPECT_EQ(manual.sleepers(), 0u);
    }
}

TEST(ClockTest, ScopedClockRestoresThePreviousClock) {
    Clock* before = &clock();
    {
        ManualClock manual;
        ScopedClock installed(manual);
        EXPECT_EQ(&clock(), &manual);
    }
    EXPECT_EQ(&clock(), before);
}

TEST(RealClockTest, SleepsEndAndTimeMovesForward) {
    Runtime runtime("test", 1);
    std::atomic<int> woke{0};
    auto before = clock().now();
    runtime.block_on(sleep_then_flag(1ms, woke));
    runtime.block_on(sleep_then_flag(-5s, woke));  // a deadline already past ends at once
    EXPECT_EQ(woke.load(), 2);
    EXPECT_GE(clock().now(), before);
}

}  // namespace
}  // namespace cloudapi
