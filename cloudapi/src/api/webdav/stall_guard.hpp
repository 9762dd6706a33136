// Ends an exchange with a WebDAV server that stops making progress: the
// account's transport has no overall time limit (uploads and listings may
// take as long as they need), so a server that accepts the connection and
// then goes silent is caught here instead. The guard is armed with a limit
// while the exchange waits on the server and disarmed while it waits on
// our own side (a paused upload).
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "util/clock.hpp"
#include "util/task.hpp"
#include "util/on_strand.hpp"

namespace cloudapi::api {

struct WebDavTimeouts {
    // Until a request without a streamed body is answered, on top of
    // `idle`; until a streamed upload is asked for its first bytes.
    std::chrono::milliseconds connect{30000};
    // The longest time without progress: a reply piece, an upload piece
    // taken, or the reply after the last upload piece.
    std::chrono::milliseconds idle{60000};
};

class StallGuard {
public:
    StallGuard() = default;
    StallGuard(const StallGuard&) = delete;
    StallGuard& operator=(const StallGuard&) = delete;

    // The exchange must progress within `limit` from now.
    void arm(Clock::Duration limit);
    // The exchange waits on our side; no deadline.
    void disarm();
    // Completes once an armed deadline has passed.
    Task<void> expired();

private:
    static constexpr std::int64_t kDisarmed = INT64_MAX;
    std::atomic<std::int64_t> deadline_{kDisarmed};
};

// Runs `op` until it ends or the guard expires; none for the latter (the
// operation is then cancelled).
template <class T>
Task<std::optional<T>> unless_stalled(StallGuard& guard, Task<T> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await on_strand(std::move(op) || guard.expired());
    if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
    co_return std::nullopt;
}

}  // namespace cloudapi::api
