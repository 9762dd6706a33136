#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "util/runtime.hpp"
#include "util/task_handle.hpp"

namespace cloudapi {
namespace {

using namespace std::chrono_literals;

Task<void> sleep_then_flag(Clock::Duration duration, std::atomic<int>& woke) {
    co_await clock().sleep(duration);
    ++woke;
}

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
    manual.advance(25s);
    EXPECT_EQ(manual.sleepers(), 1u);
    while (woke.load() != 2) std::this_thread::yield();

    EXPECT_EQ(manual.now() - start, 35s);
    EXPECT_EQ(manual.system_now() - wall_start, 35s);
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
    manual.advance(120s);
    EXPECT_EQ(woke.load(), 0);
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
