// The rate limiter and speed meter. It counts units (requests or bytes) in
// windows of `time_span` seconds; a consumer that runs ahead of
// `max_bytes_per_time_span` units per window waits until the average since
// the window began is back at the limit. Each window that closes leaves its
// measured rate behind, which current_speed() reports.
//
// Consumers are served one at a time, in arrival order: a consume holds a
// fair asynchronous lock for its whole run, wait included, so a burst is
// released one by one at the pace of the limit. The wait suspends the task
// (on the process-wide clock) and never blocks a runtime thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "kit/async_mutex.hpp"
#include "kit/clock.hpp"
#include "kit/task.hpp"

namespace cloudapi::kit {

// A copy of the throttler's fields, taken under its lock.
struct ThrottlerFields {
    double max_bytes_per_time_span = 0.0;
    std::uint64_t byte_count = 0;
    Clock::SystemTime start;
    double bytes_per_second = 0.0;
    std::uint64_t time_span = 0;
};

class Throttler {
public:
    // A limit of 0 or below means no limit: units are still counted and the
    // rate still measured. The window starts now.
    Throttler(double max_bytes_per_time_span, std::uint64_t time_span);
    Throttler(const Throttler&) = delete;
    Throttler& operator=(const Throttler&) = delete;

    ThrottlerFields fields() const;
    // "Throttler { max_bytes_per_time_span: 5.0, byte_count: 0, start: <FILETIME>,
    // bytes_per_second: 0.0, time_span: 1 }"
    std::string debug_form() const;

private:
    friend Task<void> throttler_consume(Throttler& throttler, std::uint64_t n);
    friend double current_speed(const Throttler& throttler);
    friend void set_throttler_rate(Throttler& throttler, double limit);
    friend void set_throttler_limits(Throttler& throttler, double limit, std::uint64_t time_span);

    // Closes the window when more than `time_span` seconds have passed.
    void close_window_if_over();

    // Serialises consumers across their waits.
    AsyncMutex turn_;
    // Guards the fields below; never held across a wait.
    mutable std::mutex mutex_;
    double max_bytes_per_time_span_;
    std::uint64_t byte_count_ = 0;
    Clock::SystemTime start_;
    double bytes_per_second_ = 0.0;
    std::uint64_t time_span_;
};

// Counts `n` units and, when the window's average runs ahead of the limit,
// waits until it is back at the limit. Cancelling the wait throws
// boost::system::system_error (operation_aborted); the units stay counted.
Task<void> throttler_consume(Throttler& throttler, std::uint64_t n);

// The rate of the last window that closed, in units per second; 0.0 once
// more than two seconds have passed since the current window began. Never
// waits for a consumer.
double current_speed(const Throttler& throttler);

// Replaces the limit; the next consume uses it, a consume already waiting
// finishes its wait.
void set_throttler_rate(Throttler& throttler, double limit);

// Replaces the limit and the window length together; the units counted so
// far and the window's start stay.
void set_throttler_limits(Throttler& throttler, double limit, std::uint64_t time_span);

}  // namespace cloudapi::kit
