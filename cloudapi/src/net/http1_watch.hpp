// The time-outs of one HTTP/1.1 connection: waiting for the first byte of a
// request (idle), for the rest of its head, and for request body bytes a
// handler waits for. Writing a response and running a handler have none: a
// push stream may stay quiet for ever.
//
// One timer per connection, armed only when a deadline comes closer than
// the one it is armed for and re-armed when it fires: arming and cancelling
// a timer around every request would change the timer queue (and often the
// kernel timer) on every request. Runs on the connection's worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "net/connection_activity.hpp"
#include "net/limits.hpp"

namespace cloudapi::net {

class Http1Watch : public std::enable_shared_from_this<Http1Watch> {
public:
    using Clock = std::chrono::steady_clock;
    enum class Phase : std::uint8_t { Idle, Head, Body, Busy };

    Http1Watch(const boost::asio::any_io_executor& executor, boost::beast::tcp_stream& lowest,
               const Limits& limits, ConnectionActivity* activity);

    // The connection enters `phase` now; its deadline runs from now. Idle
    // and Head begin a new request.
    void enter(Phase phase);
    // The request's handler got `bytes` more of its body.
    void body_received(std::size_t bytes);
    // The connection is gone; the watch no longer touches it.
    void stop();

private:
    Clock::time_point deadline() const;
    void arm(Clock::time_point at);
    void fired(std::uint64_t generation);

    boost::asio::steady_timer timer_;
    boost::beast::tcp_stream* lowest_;
    const Limits& limits_;
    ConnectionActivity* activity_;
    Phase phase_ = Phase::Busy;
    Clock::time_point since_;
    // The current request's body: what arrived, and how long its handler
    // waited for it before the current wait.
    std::uint64_t body_bytes_ = 0;
    Clock::duration body_waited_{};
    bool armed_ = false;
    Clock::time_point armed_at_;
    std::uint64_t generation_ = 0;
};

}  // namespace cloudapi::net
