#include "kit/throttler.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "kit/filetime.hpp"

namespace cloudapi::kit {

namespace {

using Milliseconds = std::chrono::duration<double, std::milli>;

// How long, in whole milliseconds, a consumer waits so that `count` units
// since the window began are back at `limit` per `span` seconds after
// `elapsed_ms`; none when it is not ahead of the limit, or by at most 1 ms.
std::optional<double> pacing_wait_ms(double limit, std::uint64_t span, std::uint64_t count,
                                     double elapsed_ms) {
    if (!(limit > 0.0)) return std::nullopt;
    const double window = static_cast<double>(span);
    const double units = static_cast<double>(count);
    // At elapsed 0 the projection is infinite, or nothing for no units or a
    // zero window (never a wait); it is set so, since a division by zero is
    // undefined.
    const double projected =
        elapsed_ms == 0.0 ? (window > 0.0 && units > 0.0 ? std::numeric_limits<double>::infinity() : 0.0)
                          : window * ((1000.0 / elapsed_ms) * units);
    if (!(projected > limit)) return std::nullopt;
    const double target_ms = ((window * 1000.0) * units) / limit;
    if (!(target_ms > elapsed_ms + 1.0)) return std::nullopt;
    return std::trunc(target_ms - elapsed_ms);
}

// `now` + `wait_ms`, held at the clock's end instead of overflowing.
Clock::SteadyTime deadline_after(Clock::SteadyTime now, double wait_ms) {
    const double room_ms = Milliseconds(Clock::SteadyTime::max() - now).count();
    if (wait_ms >= room_ms - 1000.0) return Clock::SteadyTime::max();
    return now + std::chrono::duration_cast<Clock::Duration>(
                     std::chrono::milliseconds(static_cast<std::int64_t>(wait_ms)));
}

// Whole milliseconds from `start` to `now`; 0 when `now` is before `start`.
std::uint64_t whole_ms_since(Clock::SystemTime start, Clock::SystemTime now) {
    if (now < start) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// T × 1000 without overflow.
std::uint64_t span_ms(std::uint64_t span) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return span > kMax / 1000 ? kMax : span * 1000;
}

// A real number as a debug form shows it: "5.0", "0.25", "inf".
std::string real_form(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

Throttler::Throttler(double max_bytes_per_time_span, std::uint64_t time_span)
    : max_bytes_per_time_span_(max_bytes_per_time_span),
      start_(clock().system_now()),
      time_span_(time_span) {}

ThrottlerFields Throttler::fields() const {
    std::lock_guard lock(mutex_);
    return {max_bytes_per_time_span_, byte_count_, start_, bytes_per_second_, time_span_};
}

std::string Throttler::debug_form() const {
    const ThrottlerFields f = fields();
    return fmt::format(
        "Throttler {{ max_bytes_per_time_span: {}, byte_count: {}, start: {}, "
        "bytes_per_second: {}, time_span: {} }}",
        real_form(f.max_bytes_per_time_span), f.byte_count, filetime_from_system_clock(f.start),
        real_form(f.bytes_per_second), f.time_span);
}

void Throttler::close_window_if_over() {
    std::lock_guard lock(mutex_);
    const Clock::SystemTime now = clock().system_now();
    const std::uint64_t since_ms = whole_ms_since(start_, now);
    if (since_ms <= span_ms(time_span_)) return;
    bytes_per_second_ = static_cast<double>(byte_count_) * 1000.0 / static_cast<double>(since_ms);
    byte_count_ = 0;
    start_ = now;
}

Task<void> throttler_consume(Throttler& throttler, std::uint64_t n) {
    AsyncMutexGuard turn = co_await throttler.turn_.lock();
    Clock& clk = clock();
    std::optional<double> wait_ms;
    {
        std::lock_guard lock(throttler.mutex_);
        throttler.byte_count_ += n;
        const Clock::SystemTime now = clk.system_now();
        // A clock set back before the window's start: count, but neither
        // pace nor close the window until the clock has caught up.
        if (now < throttler.start_) co_return;
        const double elapsed_ms = Milliseconds(now - throttler.start_).count();
        wait_ms = pacing_wait_ms(throttler.max_bytes_per_time_span_, throttler.time_span_,
                                 throttler.byte_count_, elapsed_ms);
    }
    // One sleep on the monotonic clock up to a fixed deadline: it cannot end
    // early, and setting the wall clock does not stretch or cut it.
    if (wait_ms) co_await clk.sleep_until(deadline_after(clk.now(), *wait_ms));
    throttler.close_window_if_over();
}

double current_speed(const Throttler& throttler) {
    std::lock_guard lock(throttler.mutex_);
    const Clock::SystemTime now = clock().system_now();
    if (now >= throttler.start_ && whole_ms_since(throttler.start_, now) > 2000) return 0.0;
    return throttler.bytes_per_second_;
}

void set_throttler_rate(Throttler& throttler, double limit) {
    std::lock_guard lock(throttler.mutex_);
    throttler.max_bytes_per_time_span_ = limit;
}

void set_throttler_limits(Throttler& throttler, double limit, std::uint64_t time_span) {
    std::lock_guard lock(throttler.mutex_);
    throttler.max_bytes_per_time_span_ = limit;
    throttler.time_span_ = time_span;
}

}  // namespace cloudapi::kit
