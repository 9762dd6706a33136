// One HTTP/2 stream as its handler sees it. The handler runs as a task of
// its own on the connection's worker, beside the connection (nghttp2): a
// stream's steps then never wait for another thread to pick them up, which
// is most of the cost of a small response. Handlers never block, so streams
// of one connection still progress side by side. They meet in
// Http2StreamState, guarded by its mutex: the connection delivers
// request body bytes into it and takes response bytes out of it, the
// handler does the opposite. Calls into nghttp2 are posted to the
// connection's worker.
//
// Back-pressure: request bytes are acknowledged to the peer (window update)
// only when the handler takes them, so at most one receive window of body
// waits per stream. A handler's write waits, before its bytes are queued,
// until they fit the stream's send buffer and the connection's send budget;
// a handler that makes its bytes on demand (a file read) asks for the room
// first (reserve), so that bytes the peer cannot take yet are not even
// made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "net/connection_activity.hpp"
#include "net/http2_send_budget.hpp"
#include "net/http_message.hpp"
#include "kit/wait_queue.hpp"

namespace cloudapi::net {

using kit::CoreError;
using kit::Result;
using kit::Task;
using kit::VoidResult;

class Http2Connection;

struct Http2StreamState {
    using Signature = void(boost::system::error_code);
    struct InTag {};
    struct OutTag {};
    using InWaiters = kit::detail::WaitList<Signature, InTag>;
    using OutWaiters = kit::detail::WaitList<Signature, OutTag>;

    Http2StreamState(std::int32_t stream_id, std::shared_ptr<Http2SendBudget> send_budget)
        : id(stream_id), budget(std::move(send_budget)) {}

    // Connection side, on the connection's worker.

    // Queues request body bytes for the handler; false when the handler is
    // gone and nobody will take them (the caller acknowledges them at once).
    bool deliver(const std::uint8_t* data, std::size_t size);
    // The request body ended, with its trailer fields.
    void end_request(HeaderMap trailers);
    // The stream is closed: a body still arriving breaks off with `reason`,
    // response writes fail with it, queued response bytes are dropped.
    // True when writers of other streams may wait for the budget it freed.
    bool close(const CoreError& reason);

    // What the data provider sends next.
    struct Output {
        std::size_t size = 0;      // bytes copied
        bool end = false;          // the body is complete
        bool deferred = false;     // nothing to send yet
        bool budget_freed = false; // writers of other streams may go on
        HeaderMap trailers;        // with end: trailer fields to send
    };
    Output take_output(std::uint8_t* buffer, std::size_t capacity);
    // Wakes the handler's writes waiting for room.
    void wake_writers();

    // Handler side, under `mutex`: whether `size` more response bytes fit
    // the stream's send buffer (always when nothing is queued) and the
    // connection's budget.
    bool has_room(std::size_t size, std::size_t send_buffer_limit);
    // The largest write a stream with nothing queued may make beyond the
    // connection's budget.
    static constexpr std::size_t kSmallWriteBeyondBudget = 16 * 1024;

    // Waiter bookkeeping for cancellation (detail::Withdraw).
    void withdraw(InWaiters::Node& node);
    void withdraw(OutWaiters::Node& node);

    const std::int32_t id;
    const std::shared_ptr<Http2SendBudget> budget;
    Cancellation cancellation;

    std::mutex mutex;
    // Request body.
    std::deque<Bytes> in;
    bool in_ended = false;
    bool in_abandoned = false;
    HeaderMap in_trailers;
    std::optional<CoreError> in_error;
    InWaiters in_waiters;
    // Response body.
    std::deque<Bytes> out;
    std::size_t out_offset = 0;  // bytes of out.front() already sent
    std::size_t out_bytes = 0;   // queued and not yet sent
    std::size_t out_reserved = 0; // room a handler reserved and has not written yet
    bool out_ended = false;
    bool out_deferred = false;   // the data provider waits for data
    HeaderMap out_trailers;
    std::optional<CoreError> out_error;
    OutWaiters out_waiters;
};

// How handler-side objects reach the connection.
struct Http2Link {
    std::weak_ptr<Http2Connection> connection;
    boost::asio::any_io_executor executor;
    std::int32_t stream_id = 0;

    // Runs `fn(connection)` on the connection's worker, if it still exists.
    template <class Fn>
    void post(Fn fn) const;
};

class Http2Body final : public BodySource {
public:
    // `activity`: the connection's, which counts the stream as held while
    // its handler waits for body bytes the peer has not sent.
    Http2Body(std::shared_ptr<Http2StreamState> state, Http2Link link,
              std::shared_ptr<ConnectionActivity> activity);
    // Bytes left unread are acknowledged, and later ones too, so that the
    // connection's window does not shrink for a body nobody reads.
    ~Http2Body() override;

    Task<Result<std::optional<Bytes>>> read() override;
    HeaderMap trailers() override;

private:
    std::shared_ptr<Http2StreamState> state_;
    Http2Link link_;
    std::shared_ptr<ConnectionActivity> activity_;
};

class Http2Writer final : public ResponseWriter {
public:
    Http2Writer(std::shared_ptr<Http2StreamState> state, Http2Link link, bool head_request,
                std::size_t send_buffer_limit);

    Task<VoidResult> send_head(ResponseHead head) override;
    Task<VoidResult> write(Bytes chunk) override;
    Task<VoidResult> finish() override;
    Task<VoidResult> finish(HeaderMap trailers) override;
    Task<VoidResult> respond(ResponseHead head, Bytes body) override;
    Task<VoidResult> respond(std::uint16_t status) override;
    Task<VoidResult> reserve(std::size_t size) override;
    bool head_sent() const override { return head_sent_; }
    bool finished() const override { return finished_; }

    // Resets the stream (a handler failed halfway through its body).
    void reset();

private:
    // Checks the head and gives it in HTTP/2 form (lower-case names, no
    // connection-specific fields).
    Result<ResponseHead> prepare_head(ResponseHead head);
    VoidResult end_body(HeaderMap trailers);
    // Waits for room for `size` more bytes and counts it as reserved.
    Task<VoidResult> make_room(std::size_t size);
    void submit(ResponseHead head, bool with_body);
    std::optional<CoreError> stream_error();

    std::shared_ptr<Http2StreamState> state_;
    Http2Link link_;
    bool head_request_;
    std::size_t send_buffer_limit_;
    bool head_sent_ = false;
    bool finished_ = false;
    bool no_body_ = false;
};

}  // namespace cloudapi::net
