// Whether a connection is idle and since when: waiting for its first bytes
// or the next request head (HTTP/1.1), or without an open stream (HTTP/2).
// The listener closes the connection idle the longest when its cap is
// reached. Set on the connection's worker, read by the acceptor's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace cloudapi::net {

class ConnectionActivity {
public:
    using Clock = std::chrono::steady_clock;

    // A new connection is idle until it starts a request.
    ConnectionActivity();

    void set_idle();
    void set_busy();
    // When the connection became idle; nullopt while it is busy.
    std::optional<Clock::time_point> idle_since() const;

private:
    static constexpr std::int64_t kBusy = INT64_MIN;
    std::atomic<std::int64_t> idle_since_;
};

}  // namespace cloudapi::net
