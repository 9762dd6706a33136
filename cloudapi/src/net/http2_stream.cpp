/*
 * Passes body bytes between a stream's handler and the HTTP/2 connection through two queues in a
 * mutex-guarded state. Request bytes go in through deliver and out through Http2Body::read, which
 * posts back how many were taken. Response bytes wait for room, join the out queue in write, and
 * leave when the connection calls take_output. If that call finds nothing to send, it marks the
 * stream deferred, and the next write or end posts a resume. The unsent and reserved bytes of a
 * stream together are what it has charged to the connection's shared send budget, so each change
 * to one must match the other. A handler sends the head first, then the body, then the end.
 */
#include "net/http2_stream.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "net/http2_connection.hpp"

namespace cloudapi::net {

using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;

namespace asio = boost::asio;

namespace {

// Fields that belong to one HTTP/1.1 connection and are not allowed in
// HTTP/2.
bool connection_specific(std::string_view name) {
    // Both response heads and trailers go through this check. A match is dropped without an error,
    // unlike a malformed field, which fails the call.
    for (std::string_view banned : {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                                    "upgrade"})
        if (header_name_equal(name, banned)) return true;
    return false;
}

// Changes ASCII letters only and does not depend on the locale: "Content-Type" becomes
// "content-type", and other bytes pass through as they are.
std::string lower_case(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

CoreError usage(std::string message) { return CoreError(ErrorKind::InvalidInput, std::move(message)); }

// Request body bytes of small DATA frames gathered into one chunk.
constexpr std::size_t kCoalescedChunk = 16 * 1024;

// Waits on one of the state's waiter lists until `ready()` holds (checked
// under the state's mutex).
template <class Waiters, class Ready>
Task<void> wait_until(std::shared_ptr<Http2StreamState> state, Waiters Http2StreamState::*list,
                      Ready ready) {
    // Named: g++ 12 destroys a closure temporary inside co_await twice.
    auto initiation = [state, list, ready](auto handler) {
        // The test and the queueing happen under one lock. If the lock were released between them,
        // a wake-up could fall in the gap and the waiter would sleep on. Being woken only means
        // that something changed, so callers loop and test the state again.
        std::lock_guard lock(state->mutex);
        if (ready()) {
            kit::detail::post_completion(std::move(handler), boost::system::error_code{});
            return;
        }
        using Payload = decltype(std::declval<typename Waiters::Node&>().payload);
        auto node = ((*state).*list).push_back(Payload{}, std::move(handler));
        kit::detail::withdraw_on_cancel(state, node);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, Http2StreamState::Signature>(
        initiation, asio::use_awaitable);
}

// The caller holds the state's mutex. The whole list is taken off before any node completes, so a
// waiter that queues again is not completed twice in one pass.
template <class Waiters>
void wake_all(Waiters& waiters) {
    for (auto& node : waiters.take_all()) node->complete(boost::system::error_code{});
}

}  // namespace

// Connection side.

bool Http2StreamState::deliver(const std::uint8_t* data, std::size_t size) {
    // With 16000 bytes in the last chunk, a frame of 300 joins it (16300 is within 16384), while
    // one of 500 starts a new chunk. A single frame above the limit still becomes one chunk of its
    // own.
    std::lock_guard lock(mutex);
    if (in_abandoned || in_error) return false;
    // Small DATA frames join the chunk before them: a peer sending a window
    // of one-byte frames must not make a string per byte.
    if (!in.empty() && in.back().size() + size <= kCoalescedChunk)
        in.back().append(reinterpret_cast<const char*>(data), size);
    else
        in.emplace_back(reinterpret_cast<const char*>(data), size);
    wake_all(in_waiters);
    return true;
}

// Chunks still queued are not lost: read hands them out before it looks at in_ended. The trailers
// are stored before the waiters wake, so a reader that sees the end also finds them.
void Http2StreamState::end_request(HeaderMap trailers) {
    std::lock_guard lock(mutex);
    in_ended = true;
    in_trailers = std::move(trailers);
    wake_all(in_waiters);
}

// The first error stays, and a request body that had already ended keeps its normal end. Request
// chunks not yet read also stay readable ahead of the error.
bool Http2StreamState::close(const CoreError& reason) {
    std::lock_guard lock(mutex);
    if (!in_ended && !in_error) in_error = reason;
    if (!out_error) out_error = reason;
    // Reserved room goes back along with the queued bytes. The counters are then zeroed, so a
    // second close, or a write that was waiting meanwhile, cannot return the same bytes twice.
    bool freed = budget->give_back(out_bytes + out_reserved);
    out.clear();
    out_offset = 0;
    out_bytes = 0;
    out_reserved = 0;
    wake_all(in_waiters);
    wake_all(out_waiters);
    return freed;
}

void Http2StreamState::wake_writers() {
    std::lock_guard lock(mutex);
    wake_all(out_waiters);
}

bool Http2StreamState::has_room(std::size_t size, std::size_t send_buffer_limit) {
    // With a limit of 65536 and 60000 held, 10000 more must wait. With nothing held, even 100000
    // passes the stream's own limit, as a chunk larger than the buffer could otherwise never be
    // sent; the budget still has its say.
    std::size_t held = out_bytes + out_reserved;
    if (held > 0 && held + size > send_buffer_limit) return false;
    // The budget is shared by every stream of the connection: a stream whose
    // peer stopped reading may spend all of it, and must not hold back the
    // short replies of the other streams (an API call beside a stalled
    // push stream). A stream with nothing queued may therefore always queue
    // one small write; a peer that reads none of its streams still pins at
    // most that much more a stream.
    if (held == 0 && size <= kSmallWriteBeyondBudget) return true;
    return budget->has_room(size);
}

Http2StreamState::Output Http2StreamState::take_output(std::uint8_t* buffer, std::size_t capacity) {
    Output output;
    std::lock_guard lock(mutex);
    // Chunks may be split across calls. With room for 10 bytes and chunks of 6 and 8, this copies
    // 6 and then 4, leaving out_offset at 4 and 4 bytes queued for the next call.
    while (output.size < capacity && !out.empty()) {
        const Bytes& front = out.front();
        std::size_t n = std::min(capacity - output.size, front.size() - out_offset);
        std::memcpy(buffer + output.size, front.data() + out_offset, n);
        output.size += n;
        out_offset += n;
        out_bytes -= n;
        if (out_offset == front.size()) {
            out.pop_front();
            out_offset = 0;
        }
    }
    // Only this stream's writers are woken here. Writers of other streams wait on their own
    // states, so budget_freed leaves that to the caller.
    if (output.size > 0) {
        output.budget_freed = budget->give_back(output.size);
        wake_all(out_waiters);
    }
    // The end may travel with the last bytes. If bytes were copied but the response has not ended,
    // neither flag is set and the connection can simply ask again. Only a call that yields nothing
    // defers, and out_deferred records that a resume is owed.
    if (out.empty() && out_ended) {
        output.end = true;
        output.trailers = std::move(out_trailers);
    } else if (output.size == 0) {
        output.deferred = true;
        out_deferred = true;
    }
    return output;
}

void Http2StreamState::withdraw(InWaiters::Node& node) {
    std::lock_guard lock(mutex);
    // A node that a wake-up has already taken off the list is no longer ours to complete, so only
    // a successful erase leads to the cancelled error.
    if (in_waiters.erase(node)) node.complete(kit::detail::cancelled_error());
}

void Http2StreamState::withdraw(OutWaiters::Node& node) {
    std::lock_guard lock(mutex);
    if (out_waiters.erase(node)) node.complete(kit::detail::cancelled_error());
}

// Request body.

Http2Body::Http2Body(std::shared_ptr<Http2StreamState> state, Http2Link link,
                     std::shared_ptr<ConnectionActivity> activity)
    : state_(std::move(state)), link_(std::move(link)), activity_(std::move(activity)) {}

Http2Body::~Http2Body() {
    std::size_t unread = 0;
    {
        // Setting in_abandoned and emptying the queue under one lock leaves no gap: a frame is
        // either counted here as unread or refused by deliver, so its bytes are acknowledged
        // exactly once.
        std::lock_guard lock(state_->mutex);
        state_->in_abandoned = true;
        for (const auto& chunk : state_->in) unread += chunk.size();
        state_->in.clear();
    }
    if (unread > 0) link_.post([id = link_.stream_id, unread](Http2Connection& c) { c.consume(id, unread); });
}

Task<Result<std::optional<Bytes>>> Http2Body::read() {
    auto state = state_;
    while (true) {
        {
            // The order of the three checks matters: queued data comes first, then the normal end,
            // then the error. An empty optional means the end of the body.
            std::lock_guard lock(state->mutex);
            if (!state->in.empty()) {
                Bytes chunk = std::move(state->in.front());
                state->in.pop_front();
                link_.post([id = link_.stream_id, n = chunk.size()](Http2Connection& c) { c.consume(id, n); });
                co_return std::optional<Bytes>(std::move(chunk));
            }
            if (state->in_ended) co_return std::optional<Bytes>();
            if (state->in_error) co_return fail(*state->in_error);
        }
        // Named: g++ 12 destroys a closure temporary inside co_await twice.
        auto readable = [state] {
            // These are the same conditions that let the checks above return. One left out here
            // would let the reader sleep through that event.
            return !state->in.empty() || state->in_ended || state->in_error.has_value();
        };
        // Only the peer can end this wait: the stream does nothing for it.
        ConnectionHold hold(activity_);
        co_await wait_until(state, &Http2StreamState::in_waiters, readable);
    }
}

HeaderMap Http2Body::trailers() {
    // Gives a copy, which is empty until end_request has run, so it is meaningful only once read
    // has reported the end.
    std::lock_guard lock(state_->mutex);
    return state_->in_trailers;
}

// Response.

Http2Writer::Http2Writer(std::shared_ptr<Http2StreamState> state, Http2Link link, bool head_request,
                         std::size_t send_buffer_limit)
    : state_(std::move(state)),
      link_(std::move(link)),
      head_request_(head_request),
      send_buffer_limit_(send_buffer_limit) {}

std::optional<CoreError> Http2Writer::stream_error() {
    std::lock_guard lock(state_->mutex);
    return state_->out_error;
}

// Also sets no_body_, which write and reserve rely on, so each path that sends a head must come
// through here. Statuses below 200 are refused because they are interim and cannot be the final
// response.
Result<ResponseHead> Http2Writer::prepare_head(ResponseHead head) {
    if (head_sent_) return fail(usage("response head already sent"));
    if (head.status < 200 || head.status > 999)
        return fail(usage(fmt::format("invalid response status {}", head.status)));
    ResponseHead out;
    out.status = head.status;
    for (const auto& field : head.headers) {
        if (!is_valid_field_name(field.name) || !is_valid_field_value(field.value))
            return fail(usage(fmt::format("invalid response header field {:?}", field.name)));
        if (connection_specific(field.name)) continue;
        out.headers.add(lower_case(field.name), field.value);
    }
    no_body_ = head_request_ || head.status == 204 || head.status == 304;
    if (auto error = stream_error()) return fail(std::move(*error));
    return out;
}

void Http2Writer::submit(ResponseHead head, bool with_body) {
    // Set at once, although the submission itself runs later on the connection's worker, so that a
    // second head is refused and body writes are accepted straight away.
    head_sent_ = true;
    link_.post([id = link_.stream_id, head = std::move(head), with_body](Http2Connection& c) {
        c.submit_response(id, head, with_body);
    });
}

Task<VoidResult> Http2Writer::send_head(ResponseHead head) {
    auto prepared = prepare_head(std::move(head));
    if (!prepared) co_return fail(std::move(prepared.error()));
    // Submitted as having a body even when no_body_ is set: write then drops its chunks and
    // reports success, and finish supplies the end of the stream.
    submit(std::move(*prepared), true);
    co_return VoidResult();
}

Task<VoidResult> Http2Writer::make_room(std::size_t size) {
    auto state = state_;
    const std::size_t limit = send_buffer_limit_;
    while (true) {
        {
            // Testing for room and reserving it under one lock keeps two writers of this stream
            // from claiming the same space. A woken writer tests again, since another may have
            // used the room first.
            std::lock_guard lock(state->mutex);
            if (state->out_error) co_return fail(*state->out_error);
            if (state->has_room(size, limit)) {
                state->out_reserved += size;
                state->budget->take(size);
                co_return VoidResult();
            }
        }
        // Named: g++ 12 destroys a closure temporary inside co_await twice.
        auto ready = [state, size, limit] { return state->out_error.has_value() || state->has_room(size, limit); };
        co_await wait_until(state, &Http2StreamState::out_waiters, ready);
    }
}

Task<VoidResult> Http2Writer::reserve(std::size_t size) {
    if (finished_) co_return fail(usage("room reserved after the end of the response"));
    if (no_body_ || size == 0) co_return VoidResult();
    co_return co_await make_room(size);
}

Task<VoidResult> Http2Writer::write(Bytes chunk) {
    if (!head_sent_) co_return fail(usage("body written before the response head"));
    if (finished_) co_return fail(usage("body written after the end of the response"));
    if (no_body_ || chunk.empty()) co_return VoidResult();
    auto state = state_;
    std::size_t reserved = 0;
    {
        std::lock_guard lock(state->mutex);
        reserved = state->out_reserved;
    }
    // The bytes are queued only once they fit: a peer that does not read
    // holds the handler back rather than growing the queue.
    if (reserved < chunk.size()) {
        // Only the shortfall is waited for: with 10000 reserved and a chunk of 12000, room for
        // 2000 more is requested.
        auto room = co_await make_room(chunk.size() - reserved);
        if (!room) co_return fail(std::move(room.error()));
    }
    bool resume = false;
    {
        std::lock_guard lock(state->mutex);
        // The stream may have closed during the wait, which zeroes the counters; queueing now
        // would add bytes the budget no longer counts.
        if (state->out_error) co_return fail(*state->out_error);
        // Moves bytes from reserved to queued. Their sum stays the same, so the budget is not
        // touched. Anything reserved beyond the chunk stays for a later write, or goes back in
        // end_body.
        state->out_reserved -= std::min(state->out_reserved, chunk.size());
        state->out_bytes += chunk.size();
        state->out.push_back(std::move(chunk));
        // Clearing the flag as it is read gives one resume per deferral, however many chunks are
        // written before the connection gets to it.
        resume = std::exchange(state->out_deferred, false);
    }
    if (resume) link_.post([id = link_.stream_id](Http2Connection& c) { c.resume(id); });
    co_return VoidResult();
}

VoidResult Http2Writer::end_body(HeaderMap trailers) {
    if (!head_sent_) return fail(usage("response ended before its head"));
    if (finished_) return fail(usage("response already ended"));
    HeaderMap fields;
    // Trailers are checked before anything changes, so an invalid field leaves the response open
    // and the caller can still end it.
    for (const auto& field : trailers) {
        if (!is_valid_field_name(field.name) || !is_valid_field_value(field.value))
            return fail(usage(fmt::format("invalid trailer field {:?}", field.name)));
        if (!connection_specific(field.name)) fields.add(lower_case(field.name), field.value);
    }
    finished_ = true;
    bool resume = false;
    bool freed = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->out_error) return fail(*state_->out_error);
        state_->out_ended = true;
        state_->out_trailers = std::move(fields);
        // Returns room that was never used: after reserving 8000 and writing 5000, 3000 goes back.
        // Writers of other streams may be waiting for just that, hence the second post below.
        freed = state_->budget->give_back(std::exchange(state_->out_reserved, 0));
        resume = std::exchange(state_->out_deferred, false);
    }
    if (resume) link_.post([id = link_.stream_id](Http2Connection& c) { c.resume(id); });
    if (freed) link_.post([](Http2Connection& c) { c.wake_writers(); });
    return {};
}

Task<VoidResult> Http2Writer::finish() {
    co_return end_body(HeaderMap());
}

Task<VoidResult> Http2Writer::finish(HeaderMap trailers) {
    co_return end_body(std::move(trailers));
}

Task<VoidResult> Http2Writer::respond(ResponseHead head, Bytes body) {
    // Added before no_body_ is known, so the answer to a HEAD request states the length of the
    // body that is then left out.
    if (!body.empty() && !head.headers.contains("content-length"))
        head.headers.set("content-length", std::to_string(body.size()));
    auto prepared = prepare_head(std::move(head));
    if (!prepared) co_return fail(std::move(prepared.error()));
    if (no_body_ || body.empty()) {
        // One HEADERS frame that ends the stream.
        finished_ = true;
        submit(std::move(*prepared), false);
        co_return VoidResult();
    }
    {
        // The body and its end are queued before the head is submitted, so the connection finds a
        // complete response when it first asks for data and no resume is needed. Unlike write,
        // this charges the budget without waiting for room.
        std::lock_guard lock(state_->mutex);
        if (state_->out_error) co_return fail(*state_->out_error);
        state_->budget->take(body.size());
        state_->out_bytes += body.size();
        state_->out.push_back(std::move(body));
        state_->out_ended = true;
    }
    finished_ = true;
    submit(std::move(*prepared), true);
    co_return VoidResult();
}

Task<VoidResult> Http2Writer::respond(std::uint16_t status) {
    ResponseHead head;
    head.status = status;
    co_return co_await respond(std::move(head), Bytes());
}

void Http2Writer::reset() {
    // Makes later writes and ends fail at once, without waiting for the posted reset to run.
    finished_ = true;
    link_.post([id = link_.stream_id](Http2Connection& c) { c.reset(id, NGHTTP2_INTERNAL_ERROR); });
}

}  // namespace cloudapi::net
