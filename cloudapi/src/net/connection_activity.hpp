// Whether a connection is idle and since when, for the listener's cap: the
// connection to close first for a new one. Idle: waiting for its first
// bytes or the next request head (HTTP/1.1), or without an open stream
// (HTTP/2). Held: a request head still arriving, or a handler waiting for
// request body bytes the peer has not sent (HTTP/1.1), or every request in
// progress held on purpose (a wrong password's delay); a held
// connection does no work the peer needs and goes before idle ones. An
// HTTP/2 stream whose handler waits for body bytes the peer has not sent,
// or whose response waits for the rest of its body, is such a hold. Busy
// connections are never closed for the cap. Changed on the connection's
// worker (a lock keeps a handler resumed elsewhere safe), read by the
// acceptor's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace cloudapi::net {

class ConnectionActivity {
public:
    using Clock = std::chrono::steady_clock;

    // A new connection is idle until it starts a request.
    ConnectionActivity();

    // HTTP/1.1: nothing in progress; one request in progress; a request
    // head arriving; the request's handler waiting for body bytes.
    void set_idle();
    void set_busy();
    void set_receiving_head();
    void set_receiving_body();
    // HTTP/2: a stream opened or ended.
    void stream_opened();
    void stream_ended();
    // A request in progress waits on purpose (see ConnectionHold).
    void hold();
    void release();

    // The order in which connections go at the cap, lowest first; nullopt
    // while busy.
    std::optional<std::int64_t> close_rank() const;

private:
    // Under mutex_.
    void publish();

    static constexpr std::int64_t kBusy = INT64_MAX;
    std::mutex mutex_;
    unsigned requests_ = 0;
    unsigned holds_ = 0;
    bool head_ = false;
    Clock::time_point idle_since_;
    Clock::time_point held_since_;
    std::atomic<std::int64_t> rank_;
};

// While it lives, the request it was made for counts as held, not busy.
class ConnectionHold {
public:
    explicit ConnectionHold(std::shared_ptr<ConnectionActivity> activity);
    ~ConnectionHold();
    ConnectionHold(const ConnectionHold&) = delete;
    ConnectionHold& operator=(const ConnectionHold&) = delete;

private:
    std::shared_ptr<ConnectionActivity> activity_;
};

}  // namespace cloudapi::net
