// Pacing of the throttler on a clock the test moves by hand: every
// consumer's release time is read off that clock, so nothing depends on
// how fast the machine runs.
#include "kit/throttler.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "kit/clock.hpp"
#include "kit/filetime.hpp"
#include "kit/runtime.hpp"

namespace cloudapi {

using cloudapi::kit::Clock;
using cloudapi::kit::ManualClock;
using cloudapi::kit::Runtime;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::Task;
using cloudapi::kit::Throttler;
using cloudapi::kit::ThrottlerFields;
using cloudapi::kit::current_speed;
using cloudapi::kit::filetime_from_system_clock;
using cloudapi::kit::set_throttler_rate;
using cloudapi::kit::throttler_consume;

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// A manual clock whose wall time can also be set back, as a user may do.
class TestClock final : public Clock {
public:
    // Steady time passes straight through, so setting the wall clock back leaves it alone. A
    // deadline for quiet_sleep_until is a SteadyTime too, so a sleep already under way keeps its
    // length.
    SteadyTime now() const override { return manual_.now(); }
    SystemTime system_now() const override {
        // The cast is needed because the steady clock's Duration may be finer than the one
        // SystemTime can hold; a remainder too small for it is cut off.
        return manual_.system_now() - std::chrono::duration_cast<SystemTime::duration>(wall_back_);
    }
    Task<bool> quiet_sleep_until(SteadyTime deadline) override { return manual_.quiet_sleep_until(deadline); }

    void advance(Duration duration) { manual_.advance(duration); }
    // Calls add up: setting back 10 s twice leaves the wall clock 20 s behind. Later advances
    // still move it forward from there.
    void set_wall_clock_back(Duration duration) { wall_back_ += duration; }

private:
    ManualClock manual_;
    Duration wall_back_{};
};

// One line of a burst's log. Entries are appended in the order the consumers come back, so the
// position in releases_ shows who was let go first.
struct Release {
    int id = 0;
    double at_ms = 0;  // on the wall clock, since the throttler was made
    double speed = 0;  // current_speed right after the release
};

class ThrottlerTest : public ::testing::Test {
protected:
    // Runs every task that can run now.
    void settle() {
        // poll() leaves the io_context stopped once it runs out of work, and a stopped context
        // runs nothing. Without the restart, a later settle() could return without running the new
        // tasks.
        io_.restart();
        io_.poll();
    }

    // Moves the clock in one jump and only then runs what has become due. A consumer released by
    // the jump reads the time at its end, so tests that need exact release times move in small
    // steps.
    void advance(Clock::Duration duration) {
        clock_.advance(duration);
        settle();
    }

    // Reads the wall clock, the same one that fields().start is compared with, and keeps fractions
    // of a millisecond.
    double ms_since(Clock::SystemTime start) const {
        return std::chrono::duration<double, std::milli>(clock_.system_now() - start).count();
    }

    // Starts a consume; the flag turns true when it returns.
    std::shared_ptr<bool> start_consume(Throttler& throttler, std::uint64_t n) {
        // The flag is shared between the caller and the coroutine, so either may end first. It
        // stays false while the consume waits, and also if it throws, since boost::asio::detached
        // drops the exception.
        auto done = std::make_shared<bool>(false);
        boost::asio::co_spawn(io_, consume_then_mark(throttler, n, done), boost::asio::detached);
        // Runs the consume up to its first real wait. One that needs no wait has therefore already
        // set the flag when this function returns, which lets tests check it without moving the
        // clock.
        settle();
        return done;
    }

    // Does not settle, unlike start_consume, so a whole burst can be queued before the first
    // consumer runs. The caller must settle afterwards.
    void start_noted_consume(Throttler& throttler, std::uint64_t n, int id,
                             Clock::SystemTime origin) {
        boost::asio::co_spawn(io_, consume_then_note(throttler, n, id, origin),
                              boost::asio::detached);
    }

    TestClock clock_;
    // Must come after clock_, which it refers to. Members are destroyed in reverse, so io_ and the
    // coroutines still suspended in it go before the clock they sleep on.
    ScopedClock scoped_clock_{clock_};
    boost::asio::io_context io_;
    std::vector<Release> releases_;

private:
    static Task<void> consume_then_mark(Throttler& throttler, std::uint64_t n,
                                        std::shared_ptr<bool> done) {
        co_await throttler_consume(throttler, n);
        *done = true;
    }

    Task<void> consume_then_note(Throttler& throttler, std::uint64_t n, int id,
                                 Clock::SystemTime origin) {
        co_await throttler_consume(throttler, n);
        // Time and speed are read right after the consume returns, before this coroutine gives up
        // the thread, so they belong to this release and not to a later one.
        releases_.push_back({id, ms_since(origin), current_speed(throttler)});
    }
};

TEST_F(ThrottlerTest, StartsEmptyAndShowsItsFieldsInOrder) {
    Throttler throttler(5.0, 1);
    const ThrottlerFields fields = throttler.fields();
    // The clock has not moved since construction, so equality shows that the window starts at the
    // construction time on the scoped clock.
    EXPECT_EQ(fields.start, clock_.system_now());
    EXPECT_EQ(fields.byte_count, 0u);
    EXPECT_EQ(current_speed(throttler), 0.0);
    EXPECT_EQ(throttler.debug_form(),
              "Throttler { max_bytes_per_time_span: 5.0, byte_count: 0, start: " +
                  std::to_string(filetime_from_system_clock(fields.start)) +
                  ", bytes_per_second: 0.0, time_span: 1 }");
}

// A burst at the window's start leaves one by one, the k-th at k × 200 ms;
// the sixth closes the window at 1200 ms and the seventh is paced from there.
TEST_F(ThrottlerTest, BurstIsReleasedOneByOneAtTheLimit) {
    Throttler throttler(5.0, 1);
    const Clock::SystemTime origin = throttler.fields().start;
    for (int id = 1; id <= 7; ++id) start_noted_consume(throttler, 1, id, origin);
    settle();
    // Steps of 1 ms make each noted time exact to the millisecond. A single jump of 1500 ms would
    // let released consumers read 1500 instead of their own turn.
    for (int ms = 0; ms < 1500; ++ms) advance(milliseconds(1));

    const std::vector<double> expected_at = {200, 400, 600, 800, 1000, 1200, 1400};
    // At 1000 ms the window has lasted exactly its one second and is still open, so the speed is
    // 0. The sixth release finds 1200 ms gone and closes it with 6 units / 1.2 s = 5.0, which the
    // seventh still sees.
    const std::vector<double> expected_speed = {0, 0, 0, 0, 0, 5.0, 5.0};
    ASSERT_EQ(releases_.size(), expected_at.size());
    for (std::size_t i = 0; i < releases_.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(releases_[i].id, static_cast<int>(i) + 1);
        EXPECT_DOUBLE_EQ(releases_[i].at_ms, expected_at[i]);
        EXPECT_DOUBLE_EQ(releases_[i].speed, expected_speed[i]);
    }
    // Closing the window set the count back to 0, so only the seventh unit is in it.
    EXPECT_EQ(throttler.fields().byte_count, 1u);
}

// One consume of n units on a new throttler. The unit is due at n × span / limit seconds after the
// window began, and expected_wait is what remains of that after `after`.
struct SingleWaitCase {
    const char* name;
    double limit;
    std::uint64_t span;
    std::uint64_t n;
    microseconds after;             // since the window began
    milliseconds expected_wait;
};

TEST_F(ThrottlerTest, WaitsUntilTheAverageIsBackAtTheLimit) {
    // In the ten-second window, 30 units at 20 per 10 s are due at 15 s; 5 s have passed, so 10 s
    // remain. Shortfalls of up to and including 1 ms are not waited for: at 199 ms the consume
    // returns at once, while at 198.9 ms the missing 1.1 ms costs a wait.
    const std::vector<SingleWaitCase> cases = {
        {"first unit of a fresh window", 5.0, 1, 1, microseconds(0), milliseconds(200)},
        {"half way to its turn", 5.0, 1, 1, microseconds(100'000), milliseconds(100)},
        {"over a millisecond short", 5.0, 1, 1, microseconds(198'900), milliseconds(1)},
        {"exactly a millisecond short", 5.0, 1, 1, microseconds(199'000), milliseconds(0)},
        {"under a millisecond short", 5.0, 1, 1, microseconds(199'500), milliseconds(0)},
        {"within the limit", 5.0, 1, 1, microseconds(300'000), milliseconds(0)},
        {"a wait of several seconds", 1.0, 1, 5, microseconds(0), milliseconds(5000)},
        {"ten-second window", 20.0, 10, 30, microseconds(5'000'000), milliseconds(10'000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new throttler for each case starts its window at the current time, so the clock may
        // keep running on from case to case.
        Throttler throttler(c.limit, c.span);
        advance(c.after);
        auto done = start_consume(throttler, c.n);
        if (c.expected_wait.count() == 0) {
            EXPECT_TRUE(*done);
            continue;
        }
        // Checks both sides of the release: still waiting 1 ms before the expected time, done on
        // it. For an expected wait of 1 ms this first step is zero long and only settles.
        advance(c.expected_wait - milliseconds(1));
        EXPECT_FALSE(*done);
        advance(milliseconds(1));
        EXPECT_TRUE(*done);
    }
}

TEST_F(ThrottlerTest, NoLimitNeverWaitsButStillMeasures) {
    // A negative limit has to behave like zero: no pacing, but full counting.
    for (double limit : {0.0, -3.0}) {
        SCOPED_TRACE(limit);
        Throttler throttler(limit, 1);
        for (int step = 0; step < 3; ++step) {
            EXPECT_TRUE(*start_consume(throttler, 1500));
            advance(milliseconds(500));
        }
        // The third consume came at 1000 ms, which does not yet close a one-second window. All 3 ×
        // 1500 units are still in it and no speed has been worked out.
        EXPECT_EQ(throttler.fields().byte_count, 4500u);
        EXPECT_EQ(current_speed(throttler), 0.0);
        // 6000 units over 1.5 s close the window.
        EXPECT_TRUE(*start_consume(throttler, 1500));
        EXPECT_EQ(throttler.fields().byte_count, 0u);
        EXPECT_EQ(throttler.fields().start, clock_.system_now());
        EXPECT_DOUBLE_EQ(current_speed(throttler), 4000.0);
    }
}

TEST_F(ThrottlerTest, ZeroSpanNeverWaitsAndClosesAfterAMillisecond) {
    Throttler throttler(5.0, 0);
    const Clock::SystemTime first = throttler.fields().start;
    struct Step {
        microseconds advance;
        bool closes;
        double speed;  // after the step
    };
    // Each step moves the clock and then consumes 100 units. With a span of 0 the window closes
    // once a whole millisecond has passed: 500 µs is too early, 500 + 500 µs is enough. The speed
    // of the last closed window is kept in between.
    const std::vector<Step> steps = {
        {microseconds(0), false, 0.0},
        {microseconds(500), false, 0.0},
        {microseconds(500), true, 300'000.0},  // 300 units in 1 ms
        {microseconds(900), false, 300'000.0},
        {microseconds(100), true, 200'000.0},  // 200 units in 1 ms
    };
    // The expected count and start are tracked next to the throttler. The closing consume is
    // included in the speed, but the new window begins at 0 without it.
    std::uint64_t counted = 0;
    Clock::SystemTime start = first;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        advance(steps[i].advance);
        EXPECT_TRUE(*start_consume(throttler, 100));
        counted += 100;
        if (steps[i].closes) {
            counted = 0;
            start = clock_.system_now();
        }
        EXPECT_EQ(throttler.fields().byte_count, counted);
        EXPECT_EQ(throttler.fields().start, start);
        EXPECT_DOUBLE_EQ(current_speed(throttler), steps[i].speed);
    }
}

TEST_F(ThrottlerTest, WallClockSetBackCountsWithoutPacingUntilItCatchesUp) {
    Throttler throttler(5.0, 1);
    advance(milliseconds(2000));
    EXPECT_TRUE(*start_consume(throttler, 4));  // 4 units in 2 s: window closes at 2.0/s
    const Clock::SystemTime start = throttler.fields().start;
    EXPECT_DOUBLE_EQ(current_speed(throttler), 2.0);

    // The wall clock now stands 10 s before the window's start, so the elapsed time is negative.
    // Without special handling, 300 units at 5 per second would hold the consumers here.
    clock_.set_wall_clock_back(std::chrono::seconds(10));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(*start_consume(throttler, 100));
    advance(std::chrono::seconds(5));
    EXPECT_TRUE(*start_consume(throttler, 100));
    // All four consumes were counted in the old window, whose start did not move back with the
    // clock. The speed of the window before it also stays readable.
    EXPECT_EQ(throttler.fields().byte_count, 400u);
    EXPECT_EQ(throttler.fields().start, start);
    EXPECT_DOUBLE_EQ(current_speed(throttler), 2.0);

    // One second past the window's start again: 401 units at 5 per second
    // are due at 80.2 s.
    advance(std::chrono::seconds(6));
    auto done = start_consume(throttler, 1);
    // One second of the 80.2 s has passed, so 79.2 s are left. The release then closes the window
    // at 401 / 80.2 = 5.0.
    advance(milliseconds(79'199));
    EXPECT_FALSE(*done);
    advance(milliseconds(1));
    EXPECT_TRUE(*done);
    EXPECT_DOUBLE_EQ(current_speed(throttler), 5.0);
}

TEST_F(ThrottlerTest, SpeedLastsTwoSecondsAfterTheWindowBegan) {
    Throttler throttler(0.0, 1);
    advance(milliseconds(1500));
    EXPECT_TRUE(*start_consume(throttler, 3000));
    EXPECT_DOUBLE_EQ(current_speed(throttler), 2000.0);
    // The age of the window is compared in whole milliseconds: 2000.999 ms still counts as 2000
    // and keeps the speed, 2001 ms drops it to 0.
    advance(milliseconds(2000) + microseconds(999));
    EXPECT_DOUBLE_EQ(current_speed(throttler), 2000.0);
    advance(microseconds(1));
    EXPECT_EQ(current_speed(throttler), 0.0);
}

TEST_F(ThrottlerTest, LiftedLimitFreesTheNextConsumeNotTheWaitingOne) {
    Throttler throttler(5.0, 1);
    auto waiting = start_consume(throttler, 1);
    auto queued = start_consume(throttler, 1);
    EXPECT_FALSE(*waiting);
    // The first consumer has already worked out its 200 ms wait and sleeps on; the second has not
    // had its turn yet, so it will meet the new rate.
    set_throttler_rate(throttler, 0.0);
    EXPECT_EQ(throttler.fields().max_bytes_per_time_span, 0.0);
    // Reading the speed never waits for the consumer that holds the turn.
    EXPECT_EQ(current_speed(throttler), 0.0);
    advance(milliseconds(199));
    EXPECT_FALSE(*waiting);
    EXPECT_FALSE(*queued);
    advance(milliseconds(1));
    EXPECT_TRUE(*waiting);
    // Both finish in the same settle: the first gives up the turn at 200 ms, and the second then
    // finds no limit and does not wait.
    EXPECT_TRUE(*queued);
}

TEST_F(ThrottlerTest, CancelledWaitGivesTheTurnToTheNext) {
    Throttler throttler(5.0, 1);
    boost::asio::cancellation_signal cancel;
    std::exception_ptr outcome;
    bool ended = false;
    // Started without start_consume because the test needs a cancellation slot and the exception,
    // which boost::asio::detached would drop. The handler writes to locals by reference, so it has
    // to run before the test ends.
    boost::asio::co_spawn(io_, throttler_consume(throttler, 1),
                          boost::asio::bind_cancellation_slot(
                              cancel.slot(), [&](std::exception_ptr error) {
                                  outcome = error;
                                  ended = true;
                              }));
    settle();
    auto next = start_consume(throttler, 1);
    // Emitting only asks for the cancellation. The coroutine unwinds and reports its error when
    // the io_context runs, hence the settle that follows.
    cancel.emit(boost::asio::cancellation_type::terminal);
    settle();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(outcome);
    EXPECT_THROW(std::rethrow_exception(outcome), boost::system::system_error);
    // The cancelled unit stays counted: the next is due at 400 ms.
    EXPECT_FALSE(*next);
    advance(milliseconds(399));
    EXPECT_FALSE(*next);
    advance(milliseconds(1));
    EXPECT_TRUE(*next);
}

// Consumes one unit at a time, so each thread goes through the throttler's shared state 2500 times
// and updates from different threads can interleave.
Task<void> consume_many(Throttler& throttler, int times) {
    for (int i = 0; i < times; ++i) co_await throttler_consume(throttler, 1);
}

TEST(ThrottlerOnRuntime, ConsumersOnManyThreadsAreAllCounted) {
    // No ManualClock is installed here, and the limit of 0 keeps the consumers from waiting. The
    // total of 4 × 2500 = 10,000 would come out lower if an update were lost or the window closed.
    Runtime runtime("throttle-test", 4);
    Throttler throttler(0.0, 1'000'000);  // a window that never closes here
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] { runtime.block_on(consume_many(throttler, 2500)); });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(throttler.fields().byte_count, 10'000u);
}

}  // namespace
}  // namespace cloudapi
