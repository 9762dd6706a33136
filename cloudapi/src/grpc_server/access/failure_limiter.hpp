// Slows down the guessing of secrets. A pace of failed checks refills at a
// steady rate (a generic cell rate algorithm): a burst of failures is
// answered at once, after that each failure is answered only at its turn,
// one per interval. A check whose turn lies too far ahead is refused
// without being tried, so parallel guesses are tried no faster than guesses
// in turn. A correct secret takes no turn and is answered at once.
//
// Failures are paced per source (see source_key.hpp), so that one client's
// wrong tokens never slow down another's right ones; the table of sources
// is bounded, the source that failed least recently leaving first.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "kit/clock.hpp"
#include "kit/lru_cache.hpp"

namespace cloudapi::grpc_server::access {

using kit::Clock;
using kit::LruCache;

struct FailureTurn {
    // Too many failures wait their turn: the check is not tried.
    bool refused = false;
    // How long to wait before answering.
    Clock::Duration wait{};
};

// The rule of a pace: `burst` failures pass at once; then one per
// `interval`; a turn more than `max_wait` ahead is refused.
struct PaceRule {
    Clock::Duration interval;
    std::size_t burst;
    Clock::Duration max_wait;
};

// One pace: when the allowance will be whole again.
class Pace {
public:
    bool refuses(const PaceRule& rule, Clock::SteadyTime now) const;
    // Refused (and no turn taken) when the next turn lies beyond the rule's
    // max_wait; else the wait of the turn taken.
    FailureTurn take_turn(const PaceRule& rule, Clock::SteadyTime now);

private:
    Clock::Duration wait_for_turn(const PaceRule& rule, Clock::SteadyTime now) const;
    Clock::SteadyTime theoretical_arrival_{};
};

// One pace for the whole process.
class FailureLimiter {
public:
    explicit FailureLimiter(PaceRule rule) : rule_(rule) {}

    // Whether a check at `now` would be refused.
    bool refuses(Clock::SteadyTime now) const;
    // After a failed check at `now`: its turn.
    FailureTurn on_failure(Clock::SteadyTime now);

private:
    const PaceRule rule_;
    mutable std::mutex mutex_;
    Pace pace_;  // guarded by mutex_
};

// One pace per source, at most `capacity` sources.
class SourceLimiter {
public:
    SourceLimiter(PaceRule rule, std::size_t capacity) : rule_(rule), paces_(capacity) {}

    bool refuses(const std::string& source, Clock::SteadyTime now);
    FailureTurn on_failure(const std::string& source, Clock::SteadyTime now);
    // Sources remembered.
    std::size_t size() const;

private:
    const PaceRule rule_;
    mutable std::mutex mutex_;
    LruCache<std::string, Pace> paces_;  // guarded by mutex_
};

// The process's paces: failed token and password checks of each source,
// and failed password checks of all sources together (passwords can be
// guessed, random tokens cannot).
SourceLimiter& source_failure_limiter();
FailureLimiter& password_failure_limiter();

}  // namespace cloudapi::grpc_server::access
