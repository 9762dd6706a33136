// The clock every timed wait goes through, so that tests can replace it: with
// a ManualClock, waits of seconds end as soon as the test advances the clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "kit/task.hpp"

namespace cloudapi::kit {

class Clock {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using SystemTime = std::chrono::system_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    // Monotonic time, for deadlines and intervals.
    virtual SteadyTime now() const = 0;
    // Wall-clock time, for time stamps.
    virtual SystemTime system_now() const = 0;
    // Suspends the calling task until `deadline`: true then, false when the
    // wait was cancelled first. No exception: the losing side of a race is
    // cancelled each time the race is decided, and an exception per
    // decision is dear on paths that race for every read.
    virtual Task<bool> quiet_sleep_until(SteadyTime deadline) = 0;
    Task<bool> quiet_sleep(Duration duration);

    // The same; cancelling the wait throws boost::system::system_error
    // (operation_aborted).
    Task<void> sleep_until(SteadyTime deadline);
    Task<void> sleep(Duration duration);
};

// The operating system's clocks and Asio timers.
class RealClock final : public Clock {
public:
    SteadyTime now() const override;
    SystemTime system_now() const override;
    Task<bool> quiet_sleep_until(SteadyTime deadline) override;
};

// A clock that moves only when told to. Both times start at the real ones
// of its creation and move together.
class ManualClock final : public Clock {
public:
    ManualClock();

    SteadyTime now() const override;
    SystemTime system_now() const override;
    Task<bool> quiet_sleep_until(SteadyTime deadline) override;

    // Moves the clock forward and wakes every sleeper whose deadline is reached.
    void advance(Duration duration);
    // Tasks sleeping now; a test waits for this before advancing.
    std::size_t sleepers() const;
    // Moves the clock to the earliest deadline anybody sleeps until and
    // wakes who sleeps until then; false (and no move) when nobody sleeps.
    bool advance_to_next_deadline();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The process-wide clock (a RealClock unless a test installed another).
Clock& clock();

// Installs `replacement` as the process-wide clock for its own lifetime.
class ScopedClock {
public:
    explicit ScopedClock(Clock& replacement);
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
    ~ScopedClock();

private:
    Clock* previous_;
};

}  // namespace cloudapi::kit
