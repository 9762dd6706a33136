// Slows down the guessing of tokens for the whole process. Failed token
// checks draw from one allowance that refills at a steady rate (a generic
// cell rate algorithm): a burst of failures passes at once, after that each
// failure is answered only at its turn, one per interval. Once the
// allowance is spent, every further check also waits for a turn before it
// runs, so a client that sends guesses in parallel has them tried no faster
// than one that sends them in turn. A check whose turn lies too far ahead is
// not run at all and the caller is told to come back later.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include "util/clock.hpp"

namespace cloudapi::grpc_server {

class FailureLimiter {
public:
    using Duration = Clock::Duration;
    using SteadyTime = Clock::SteadyTime;

    // `burst` failures pass at once; then one per `interval`; a turn more
    // than `max_wait` ahead is refused.
    FailureLimiter(Duration interval, std::size_t burst, Duration max_wait);

    struct Turn {
        // Too many checks are waiting: run none and answer at once.
        bool refused = false;
        // How long to wait before going on.
        Duration wait{};
    };

    // Before a check at `now`: nothing while the allowance lasts (the check
    // runs at once and takes no turn); else the turn the check takes.
    std::optional<Turn> before_check(SteadyTime now);
    // After a check that took no turn before it failed: its turn (never
    // refused; its wait is at most `max_wait`).
    Turn after_failure(SteadyTime now);

private:
    // Takes the next turn and gives its wait.
    Duration take_turn(SteadyTime now);
    Duration wait_for_turn(SteadyTime now) const;

    const Duration interval_;
    const Duration tolerance_;
    const Duration max_wait_;
    std::mutex mutex_;
    // When the allowance will be whole again; guarded by mutex_.
    SteadyTime theoretical_arrival_{};
};

// The process's limiter of failed token checks.
FailureLimiter& token_failure_limiter();

}  // namespace cloudapi::grpc_server
