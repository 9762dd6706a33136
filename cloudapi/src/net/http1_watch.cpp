/*
 * Bounds how long a connection may keep the server waiting. Each enter records the new phase and
 * its start, tells the activity object if there is one, and arms the timer only when the new
 * deadline is nearer than the armed one. When the timer fires, the deadline is worked out afresh,
 * and the socket is closed only if it has passed.
 */
#include "net/http1_watch.hpp"

#include <algorithm>

#include <boost/system/error_code.hpp>

namespace cloudapi::net {

Http1Watch::Http1Watch(const boost::asio::any_io_executor& executor, boost::beast::tcp_stream& lowest,
                       const Limits& limits, ConnectionActivity* activity)
    : timer_(executor), lowest_(&lowest), limits_(limits), activity_(activity) {}

void Http1Watch::enter(Phase phase) {
    const auto now = Clock::now();
    if (phase_ == Phase::Body) body_waited_ += now - since_;
    if (phase == Phase::Idle || phase == Phase::Head) {
        body_bytes_ = 0;
        body_waited_ = {};
    }
    phase_ = phase;
    since_ = now;
    if (activity_) {
        if (phase == Phase::Idle)
            activity_->set_idle();
        else if (phase == Phase::Head)
            activity_->set_receiving_head();
        else if (phase == Phase::Body)
            activity_->set_receiving_body();
        else
            activity_->set_busy();
    }
    if (phase == Phase::Busy || !lowest_) return;
    auto at = deadline();
    // With the timer armed for second 60 and a new deadline at 70, nothing changes here; the
    // firing at 60 arms it again for 70.
    if (!armed_ || at < armed_at_) arm(at);
}

void Http1Watch::body_received(std::size_t bytes) { body_bytes_ += bytes; }

void Http1Watch::stop() {
    lowest_ = nullptr;
    ++generation_;
    timer_.cancel();
}

Http1Watch::Clock::time_point Http1Watch::deadline() const {
    switch (phase_) {
        case Phase::Idle:
            return since_ + limits_.idle_timeout;
        case Phase::Head:
            return since_ + limits_.header_timeout;
        case Phase::Body: {
            // The wait the body's average rate allows in all, less what its
            // handler has already waited.
            const std::size_t rate = std::max<std::size_t>(limits_.body_min_rate, 1);
            // With a grace of 5 s, a rate of 1000 and 2000 bytes received, 7 s are earned; after 3
            // s of earlier waits, 4 s remain.
            const auto earned = std::chrono::duration_cast<Clock::duration>(
                limits_.body_grace + std::chrono::milliseconds(body_bytes_ * 1000 / rate));
            const auto by_rate = since_ + (earned > body_waited_ ? earned - body_waited_ : Clock::duration{});
            return std::min(since_ + limits_.body_timeout, by_rate);
        }
        case Phase::Busy:
            break;
    }
    return Clock::time_point::max();
}

void Http1Watch::arm(Clock::time_point at) {
    armed_ = true;
    armed_at_ = at;
    auto generation = ++generation_;
    timer_.expires_at(at);
    // The handler's shared pointer keeps the watch alive. The error code can be ignored because a
    // replaced wait carries an old generation.
    timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code&) {
        self->fired(generation);
    });
}

void Http1Watch::fired(std::uint64_t generation) {
    // A wait replaced by a nearer deadline, or the watch stopped.
    if (generation != generation_ || !lowest_) return;
    // Cleared even when Busy, so the next timed phase arms the timer again.
    armed_ = false;
    if (phase_ == Phase::Busy) return;
    auto at = deadline();
    if (Clock::now() < at) {
        arm(at);
        return;
    }
    lowest_->close();
}

}  // namespace cloudapi::net
