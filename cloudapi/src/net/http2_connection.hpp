// The HTTP/2 protocol state of one connection, over nghttp2 (server side).
// It never touches the socket: the session driver feeds it received bytes
// and writes out the frames it produces. Everything here runs on the
// connection's worker; handler-side objects reach it through posts
// (Http2Link).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "net/connection.hpp"
#include "net/http2_stream.hpp"
#include "kit/task_handle.hpp"

struct nghttp2_session;

namespace cloudapi::net {

using kit::TaskHandle;
using kit::VoidResult;

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
public:
    // `wake_writer` is called whenever frames may be waiting to go out.
    Http2Connection(boost::asio::any_io_executor executor, ConnectionInfo info,
                    const SessionContext& context, std::function<void()> wake_writer);
    ~Http2Connection();
    Http2Connection(const Http2Connection&) = delete;
    Http2Connection& operator=(const Http2Connection&) = delete;

    // Creates the nghttp2 session and queues our SETTINGS.
    VoidResult start();
    // Processes received bytes; false when the connection must end (a
    // GOAWAY may then be waiting to go out).
    bool receive(const std::uint8_t* data, std::size_t size);
    // Appends frames to send to `out`, up to about `max` bytes; false on a
    // failure that ends the connection.
    bool produce(std::string& out, std::size_t max);
    // False once neither side has anything more to say (GOAWAY exchanged
    // and every stream closed).
    bool wants_io() const;
    // The connection is gone: every open stream fails and its handler is
    // cancelled. Gives the handler tasks still to be awaited.
    std::vector<TaskHandle<void>> shut_down();
    // From now on posts from handlers find nothing to do.
    void detach();
    // Since when no stream has been open (nullopt while one is): the idle
    // time-out runs from there. A stream counts from its request head until
    // it is closed, however quiet it is.
    std::optional<std::chrono::steady_clock::time_point> idle_since() const;
    // Ends the connection politely: GOAWAY, and the connection ends once it
    // is sent.
    void go_away();
    // The peer has sent all it will (its end of stream was read): streams
    // whose request can no longer end are reset; the others, those whose
    // response had begun included, run to their end, and the connection
    // ends after them (GOAWAY).
    void peer_finished();
    // Once the peer has finished, no window update can come any more: a
    // begun response whose stream or connection window is spent could
    // never end and is reset, so that a peer that is gone holds no
    // connection. The writer asks each time it has nothing to send; true
    // when a stream was reset.
    bool reset_starved_streams();
    // Request bodies the peer keeps from coming: called about every
    // kBodyPaceTick while streams are open. A stream whose handler waits
    // for body bytes that do not come is held, not busy, for the
    // connection cap while it waits; one whose body comes more slowly than
    // the limits' minimum average rate (over the time waited for it, once
    // the grace has passed) is reset, as an HTTP/1.1 body is cut off.
    void pace_bodies(std::chrono::steady_clock::time_point now);
    static constexpr std::chrono::milliseconds kBodyPaceTick{1000};

    // Posted by handler-side objects.
    void consume(std::int32_t stream_id, std::size_t size);
    void submit_response(std::int32_t stream_id, const ResponseHead& head, bool with_body);
    void resume(std::int32_t stream_id);
    void reset(std::int32_t stream_id, std::uint32_t error_code);
    // The send budget has room again: every stream's waiting writes look.
    void wake_writers();
    // The most response bytes its streams held queued at once.
    std::size_t peak_queued() const { return budget_->peak(); }

    const boost::asio::any_io_executor& executor() const { return executor_; }

    struct Stream;
    struct Callbacks;

private:
    void start_handler(Stream& stream);
    void stream_opened(Stream& stream);
    void stream_gone(Stream& stream);
    void send_response(Stream& stream, const ResponseHead& head, bool with_body);
    void wake();

    boost::asio::any_io_executor executor_;
    ConnectionInfo info_;
    const SessionContext& context_;
    std::function<void()> wake_writer_;
    nghttp2_session* session_ = nullptr;
    bool detached_ = false;
    bool peer_finished_ = false;
    std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
    std::vector<TaskHandle<void>> tasks_;
    std::shared_ptr<Http2SendBudget> budget_;
    std::size_t open_streams_ = 0;
    std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();
};

template <class Fn>
void Http2Link::post(Fn fn) const {
    boost::asio::post(executor, [connection = connection, fn = std::move(fn)]() mutable {
        if (auto c = connection.lock()) fn(*c);
    });
}

}  // namespace cloudapi::net
