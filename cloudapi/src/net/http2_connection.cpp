/*
 * Runs the server side of HTTP/2 for one connection on top of an nghttp2 session. Bytes given to
 * receive make nghttp2 call the callbacks, which gather each request in a Stream and start its
 * handler; frames leave through produce. A handler's answer arrives at submit_response, and
 * nghttp2 then pulls the body through read_body, pausing when there is none and going on after
 * resume. start has to succeed before receive or produce is called, because both use session_
 * without a check. The stream map joins these paths: on_stream_close removes single entries,
 * shut_down clears what remains.
 */
#include "net/http2_connection.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "kit/logging/logging.hpp"
#include "net/log_target.hpp"

namespace cloudapi::net {

using kit::CoreError;
using kit::ErrorKind;
using kit::Task;
using kit::TaskHandle;
using kit::VoidResult;
using kit::fail;
using kit::spawn_task_on_worker;

namespace {

// The most request body a stream takes and drops after its response ended
// rather than resetting the stream.
constexpr std::uint64_t kDiscardedBodyLimit = 64 * 1024;

// Only points into the two strings and copies nothing, so they must stay alive until nghttp2 has
// been given the array. With NGHTTP2_NV_FLAG_NONE the submit calls make their own copies, after
// which the strings may go. The const_cast is there because nghttp2_nv has non-const pointers.
nghttp2_nv make_nv(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Sends the fields of `head` (with ":status") or trailer fields.
std::vector<nghttp2_nv> make_nva(const HeaderMap& fields, const std::string* status,
                                 const std::string& status_name) {
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size() + 1);
    // The status goes first because HTTP/2 requires pseudo-header fields to come before regular
    // ones. Trailers pass a null status, and status_name is then not read.
    if (status) nva.push_back(make_nv(status_name, *status));
    for (const auto& field : fields) nva.push_back(make_nv(field.name, field.value));
    return nva;
}

// Runs the handler and then makes sure the stream gets an ending whatever the handler did. Request
// and writer are taken by value so that they live in the coroutine frame; the handler is only
// referenced and must outlive the task.
Task<void> run_stream(const Handler& handler, Request request, std::unique_ptr<Http2Writer> writer) {
    bool failed = false;
    try {
        co_await handler(request, *writer);
    } catch (const std::exception& e) {
        // Only noted here, since co_await is not allowed inside a catch block; the 500 or the
        // reset follows further down.
        failed = true;
        if (request.is_cancelled())
            TV_DEBUG(kTarget, "handler of {} {} ended with its stream", request.method(), request.path());
        else
            TV_ERROR(kTarget, "handler of {} {} failed: {}", request.method(), request.path(), e.what());
    }
    // A cancelled request has no stream left to answer on, so neither a 500 nor an end is
    // attempted.
    if (request.is_cancelled()) co_return;
    try {
        // Three outcomes are told apart: no head sent gives a 500, a head without an end is
        // finished or reset, and a finished response needs nothing more.
        if (!writer->head_sent()) {
            if (!failed)
                TV_ERROR(kTarget, "handler of {} {} gave no response", request.method(), request.path());
            co_await writer->respond(500);
        } else if (!writer->finished()) {
            if (failed)
                writer->reset();  // a cut body must not look whole
            else
                co_await writer->finish();
        }
    } catch (const std::exception&) {
        // Cancelled while ending: the stream is gone anyway.
    }
}

}  // namespace

// What the connection knows of one open stream. The entry belongs to streams_ and goes when the
// stream closes, while the state inside is shared with the body and writer objects and can outlive
// it.
struct Http2Connection::Stream {
    Stream(std::int32_t id, std::shared_ptr<Http2SendBudget> budget)
        : state(std::make_shared<Http2StreamState>(id, std::move(budget))) {}

    std::shared_ptr<Http2StreamState> state;
    RequestHead head;
    // Running totals over the request's header fields and its trailers together, compared with the
    // limits in on_header.
    std::size_t header_bytes = 0;
    std::size_t header_count = 0;
    bool too_large = false;
    std::vector<std::string> cookies;
    HeaderMap trailers;
    // request_ended means the peer's END_STREAM was received. response_started is set when the
    // response is submitted, response_ended only once the frame with our END_STREAM has been sent.
    bool request_ended = false;
    bool response_started = false;
    bool response_ended = false;
    // Set when reset_starved_streams or pace_bodies has queued a reset, so that later passes do
    // not queue another while the first waits to go out.
    bool starved_reset = false;
    // Request body bytes still to come, when Content-Length announced them.
    std::optional<std::uint64_t> body_left;
    // A response given while a little of the request was still to come,
    // sent when the request ends (see submit_response).
    struct HeldResponse {
        ResponseHead head;
        bool with_body = false;
    };
    std::optional<HeldResponse> held_response;
    TaskHandle<void> task;
    // Counted among the connection's open streams.
    bool counted = false;
    // Request body pacing (pace_bodies): bytes received, time spent
    // waiting for the peer's next ones, whether the stream counts as held
    // for the connection cap, and when it was last looked at.
    std::uint64_t body_received = 0;
    std::chrono::steady_clock::duration body_waited{};
    bool body_held = false;
    // Empty until the first pass of pace_bodies, which therefore adds no waiting time.
    std::optional<std::chrono::steady_clock::time_point> paced_at;

    // False when no length was announced, since nobody can then tell how much is still to come.
    // Exactly 65536 bytes left still counts as little.
    bool little_left() const { return body_left && *body_left <= kDiscardedBodyLimit; }
};

// The functions nghttp2 calls back. user_data is the connection pointer handed over in start, and
// returning 0 lets the session go on.
struct Http2Connection::Callbacks {
    static Http2Connection& self(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

    static Stream* find(Http2Connection& c, std::int32_t id) {
        auto it = c.streams_.find(id);
        return it == c.streams_.end() ? nullptr : it->second.get();
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        // Trailers also arrive as HEADERS but in another category; they belong to a stream that
        // already has its entry.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto& c = self(user_data);
        c.streams_.emplace(frame->hd.stream_id, std::make_unique<Stream>(frame->hd.stream_id, c.budget_));
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                         std::size_t name_length, const std::uint8_t* value_data, std::size_t value_length,
                         std::uint8_t, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto& c = self(user_data);
        Stream* stream = find(c, frame->hd.stream_id);
        if (!stream || stream->too_large) return 0;
        const Limits& limits = c.context_.limits;
        // The 32 extra bytes a field are how HTTP/2 defines the header list size, the measure
        // announced in SETTINGS. ":method" with "GET" counts 7 + 3 + 32 = 42.
        stream->header_bytes += name_length + value_length + 32;
        stream->header_count += 1;
        if (stream->header_bytes > limits.max_header_bytes || stream->header_count > limits.max_header_count) {
            // Returning 0 instead of an error keeps the connection and its other streams going.
            // Later fields of this stream are dropped, and start_handler answers 431 when it sees
            // the flag on a request head.
            stream->too_large = true;
            return 0;
        }
        std::string_view name(reinterpret_cast<const char*>(name_data), name_length);
        std::string value(reinterpret_cast<const char*>(value_data), value_length);
        if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            stream->trailers.add(std::string(name), std::move(value));
            return 0;
        }
        RequestHead& head = stream->head;
        // Pseudo-header fields without a place in the head, such as ":scheme", are dropped.
        // Cookies are set aside because HTTP/2 lets a client split them over several fields.
        if (name == ":method")
            head.method = std::move(value);
        else if (name == ":path")
            head.target = std::move(value);
        else if (name == ":authority")
            head.authority = std::move(value);
        else if (name.starts_with(":"))
            return 0;
        else if (name == "cookie")
            stream->cookies.push_back(std::move(value));
        else
            head.headers.add(std::string(name), std::move(value));
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& c = self(user_data);
        Stream* stream = find(c, frame->hd.stream_id);
        if (!stream) return 0;
        bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            // A request that ends with its head has no body. It is marked ended before the handler
            // starts, so the response will not be held back for more data.
            if (end) {
                stream->request_ended = true;
                stream->state->end_request(HeaderMap());
            }
            c.start_handler(*stream);
        } else if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && end) {
            // The end came on a DATA frame or on trailers. A response held by submit_response goes
            // out now; the exchange empties the slot so that it is sent only once.
            stream->request_ended = true;
            stream->state->end_request(std::move(stream->trailers));
            if (auto held = std::exchange(stream->held_response, std::nullopt))
                c.send_response(*stream, held->head, held->with_body);
        }
        return 0;
    }

    static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t length, void* user_data) {
        auto& c = self(user_data);
        Stream* stream = find(c, stream_id);
        if (stream) stream->body_received += length;
        // Clamped so that the unsigned count cannot wrap: with 10 bytes left, a chunk of 15 leaves
        // 0.
        if (stream && stream->body_left) *stream->body_left -= std::min<std::uint64_t>(*stream->body_left, length);
        // Bytes that are not delivered are consumed at once. Otherwise they would go on filling
        // the flow control windows, and the connection's window is shared with the other streams.
        if (!stream || !stream->state->deliver(data, length)) nghttp2_session_consume(session, stream_id, length);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                               void* user_data) {
        auto& c = self(user_data);
        auto it = c.streams_.find(stream_id);
        if (it == c.streams_.end()) return 0;
        Stream& stream = *it->second;
        CoreError reason =
            error_code == NGHTTP2_NO_ERROR
                ? CoreError(ErrorKind::ConnectionAborted, "stream closed")
                : CoreError(ErrorKind::ConnectionReset,
                            fmt::format("stream reset: {}", nghttp2_http2_strerror(error_code)));
        bool freed = stream.state->close(reason);
        // If our END_STREAM never went out, the handler is working for nothing and is cancelled.
        // After a complete response it may run on; its handle stays in tasks_.
        if (!stream.response_ended) {
            stream.state->cancellation.cancel();
            stream.task.abort();
        }
        // Has to come before the erase, which destroys the Stream that this reference names.
        c.stream_gone(stream);
        c.streams_.erase(it);
        // Other streams may have writers waiting for the budget this one gave back. Waking after
        // the erase leaves the closed stream out of the loop.
        if (freed) c.wake_writers();
        return 0;
    }

    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            return 0;
        auto& c = self(user_data);
        Stream* stream = find(c, frame->hd.stream_id);
        if (!stream) return 0;
        // Set on sending rather than on submitting, so a stream that closes with frames still
        // queued counts as cut short in on_stream_close.
        stream->response_ended = true;
        // The response is complete while much of the request is still to
        // come (a little is waited for, see submit_response): tell the peer
        // to stop sending it.
        if (!stream->request_ended)
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
        return 0;
    }

    // Called by nghttp2 when it has room for a DATA frame; copies up to length bytes of queued
    // output into its buffer. The temporary failure code ends only this stream, not the session.
    static ssize_t read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buffer,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
        auto& c = self(user_data);
        Stream* stream = find(c, stream_id);
        if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        auto output = stream->state->take_output(buffer, length);
        if (output.budget_freed) c.wake_writers();
        // nghttp2 stops asking for this stream until resume is called for it.
        if (output.deferred) return NGHTTP2_ERR_DEFERRED;
        if (output.end) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            // With trailers to follow, the last DATA frame must not carry END_STREAM; the trailer
            // HEADERS frame carries it instead.
            if (!output.trailers.empty()) {
                *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
                static const std::string no_status;
                auto nva = make_nva(output.trailers, nullptr, no_status);
                if (nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size()) != 0)
                    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            }
        }
        return static_cast<ssize_t>(output.size);
    }
};

// context is kept by reference and must outlive the connection. All streams share the one send
// budget created here.
Http2Connection::Http2Connection(boost::asio::any_io_executor executor, ConnectionInfo info,
                                 const SessionContext& context, std::function<void()> wake_writer)
    : executor_(std::move(executor)),
      info_(std::move(info)),
      context_(context),
      wake_writer_(std::move(wake_writer)),
      budget_(std::make_shared<Http2SendBudget>(context.limits.connection_send_buffer)) {}

// The session is null when start was not called or failed before creating it.
Http2Connection::~Http2Connection() {
    if (session_) nghttp2_session_del(session_);
}

VoidResult Http2Connection::start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return fail(ErrorKind::OutOfMemory, "http/2 session");
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Callbacks::on_frame_send);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return fail(ErrorKind::OutOfMemory, "http/2 session");
    }
    // Request bytes are acknowledged only as handlers take them.
    nghttp2_option_set_no_auto_window_update(option, 1);
    // nghttp2 copies callbacks and options into the session, so both are freed right after,
    // whether or not the call succeeded. The session keeps this pointer for the callbacks.
    int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return fail(ErrorKind::OutOfMemory, "http/2 session");

    const Limits& limits = context_.limits;
    // The header limit is a size_t while a setting has 32 bits, so larger limits are capped
    // instead of being cut to their low bits.
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits.stream_window},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_header_bytes, UINT32_MAX))},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // Stream 0 stands for the connection as a whole. Its window is not touched by the
    // INITIAL_WINDOW_SIZE setting, which covers streams only, and so is set separately.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<std::int32_t>(limits.connection_window));
    return {};
}

bool Http2Connection::receive(const std::uint8_t* data, std::size_t size) {
    if (detached_) return false;
    auto rv = nghttp2_session_mem_recv(session_, data, size);
    if (rv < 0) {
        TV_DEBUG(kTarget, "http/2 connection from {} failed: {}", info_.remote.address().to_string(),
                 nghttp2_strerror(static_cast<int>(rv)));
        // Queues a GOAWAY. The writer is woken although false is returned, so that the frame can
        // still be sent.
        nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
        wake();
        return false;
    }
    // Reading can leave replies queued, such as acknowledgements of SETTINGS and PING, even when
    // no handler has anything to send.
    wake();
    return true;
}

bool Http2Connection::produce(std::string& out, std::size_t max) {
    if (detached_) return false;
    // Counts what out already holds, and may pass max because each piece is appended whole: with
    // max 100 and 99 bytes in out, a piece of 50 gives 149. The copy is needed since nghttp2 keeps
    // data valid only until its next send call.
    while (out.size() < max) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return false;
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return true;
}

bool Http2Connection::wants_io() const {
    return !detached_ && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_));
}

// Does by hand what on_stream_close does for single streams, without going through nghttp2. The
// returned handles include those of streams closed earlier whose tasks were not yet pruned.
std::vector<TaskHandle<void>> Http2Connection::shut_down() {
    CoreError reason(ErrorKind::ConnectionAborted, "connection closed");
    for (auto& [id, stream] : streams_) {
        stream->state->close(reason);
        if (!stream->response_ended) {
            stream->state->cancellation.cancel();
            stream->task.abort();
        }
        stream_gone(*stream);
    }
    streams_.clear();
    return std::exchange(tasks_, {});
}

void Http2Connection::detach() {
    detached_ = true;
    // Also lets go of whatever the callback had captured.
    wake_writer_ = nullptr;
}

void Http2Connection::stream_opened(Stream& stream) {
    stream.counted = true;
    ++open_streams_;
    if (info_.activity) info_.activity->stream_opened();
}

void Http2Connection::stream_gone(Stream& stream) {
    // Gives back a hold taken by pace_bodies; the exchange keeps hold and release in balance if
    // this runs twice.
    if (std::exchange(stream.body_held, false) && info_.activity) info_.activity->release();
    // A stream that closes before its request head was complete was never counted, so it must not
    // lower open_streams_ or restart the idle time.
    if (!std::exchange(stream.counted, false)) return;
    if (info_.activity) info_.activity->stream_ended();
    if (--open_streams_ > 0) return;
    idle_since_ = std::chrono::steady_clock::now();
}

// Before the first stream, the time runs from the construction of the connection.
std::optional<std::chrono::steady_clock::time_point> Http2Connection::idle_since() const {
    if (open_streams_ > 0) return std::nullopt;
    return idle_since_;
}

void Http2Connection::go_away() {
    if (detached_) return;
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    wake();
}

void Http2Connection::peer_finished() {
    if (detached_) return;
    peer_finished_ = true;
    for (auto& [id, stream] : streams_) {
        // This only queues the reset. The stream closes when the frame is sent from produce, so
        // the map is not changed while it is being walked.
        if (!stream->request_ended) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    wake();
}

bool Http2Connection::reset_starved_streams() {
    if (detached_ || !peer_finished_) return false;
    // All streams draw on the connection window, so once it is spent each unfinished response is
    // stuck. With 5000 left there, a stream whose own window is 0 is reset and one with 200 goes
    // on.
    const bool connection_spent = nghttp2_session_get_remote_window_size(session_) <= 0;
    bool reset = false;
    for (auto& [id, stream] : streams_) {
        if (!stream->response_started || stream->response_ended || stream->starved_reset) continue;
        if (!connection_spent && nghttp2_session_get_stream_remote_window_size(session_, id) > 0) continue;
        stream->starved_reset = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        reset = true;
    }
    // No wake here: the result tells the caller that a frame is waiting.
    return reset;
}

// Runs once the request head is complete. The stream is counted first, so that refused requests
// are balanced in stream_gone as well.
void Http2Connection::start_handler(Stream& stream) {
    stream_opened(stream);
    if (stream.too_large) {
        {
            std::lock_guard lock(stream.state->mutex);
            // No handler will read this body. The mark makes pace_bodies count the stream as held
            // while it waits for the peer.
            stream.state->in_abandoned = true;
        }
        ResponseHead head;
        head.status = 431;
        // Content-Length has not been looked at on this path, so body_left is empty and the 431 is
        // sent without waiting for the body.
        submit_response(stream.state->id, head, false);
        return;
    }
    RequestHead& head = stream.head;
    head.version = HttpVersion::Http2;
    head.tls = info_.tls;
    head.remote = info_.remote;
    head.local = info_.local;
    head.activity = info_.activity;
    // Clients may name the host in a "host" field instead of ":authority".
    if (head.authority.empty())
        if (auto host = head.headers.get("host")) head.authority = std::string(*host);
    if (!stream.cookies.empty()) {
        // Cookie crumbs of HTTP/2 form one field again.
        std::string joined;
        for (const auto& crumb : stream.cookies) {
            // Crumbs "a=1" and "b=2" become "a=1; b=2".
            if (!joined.empty()) joined += "; ";
            joined += crumb;
        }
        head.headers.add("cookie", std::move(joined));
    }
    // Drops handles of finished handlers; otherwise the list would grow with every request on a
    // long-lived connection.
    std::erase_if(tasks_, [](const TaskHandle<void>& task) { return task.is_finished(); });

    if (auto length = head.headers.get("content-length")) {
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
        // Accepted only if the whole field is a number that fits: "12x" or an overflowing value
        // leaves body_left empty, as if no length had been given. This must be read before head is
        // moved into the request.
        if (ec == std::errc() && end == length->data() + length->size()) stream.body_left = value;
    }
    auto state = stream.state;
    // The link holds the connection weakly, so a handler that runs on does not keep it alive and
    // its posts then do nothing. weak_from_this needs the connection to be owned by a shared_ptr.
    Http2Link link{weak_from_this(), executor_, state->id};
    bool head_request = head.method == "HEAD";
    Request request(std::move(head), std::make_unique<Http2Body>(state, link, info_.activity), state->cancellation);
    auto writer = std::make_unique<Http2Writer>(state, link, head_request, context_.limits.stream_send_buffer);
    // The connection's executor is its worker's: the handler needs no
    // strand of its own.
    stream.task =
        spawn_task_on_worker(executor_, run_stream(context_.handler, std::move(request), std::move(writer)));
    // A second handle, kept apart from the Stream, so that shut_down can still return the task
    // after its stream has closed.
    tasks_.push_back(stream.task);
}

void Http2Connection::wake() {
    if (wake_writer_) wake_writer_();
}

void Http2Connection::wake_writers() {
    // The budget spans the connection and does not record who waits, so every stream is told.
    for (auto& [id, stream] : streams_) stream->state->wake_writers();
}

void Http2Connection::consume(std::int32_t stream_id, std::size_t size) {
    if (detached_) return;
    // Opens the receive windows again by what a handler has taken. The stream is not looked up
    // first, because nghttp2 credits the connection window even when the stream has already
    // closed.
    nghttp2_session_consume(session_, stream_id, size);
    wake();
}

void Http2Connection::submit_response(std::int32_t stream_id, const ResponseHead& head, bool with_body) {
    if (detached_) return;
    auto it = streams_.find(stream_id);
    // The stream may have closed between the handler's post and this call.
    if (it == streams_.end()) return;
    Stream& stream = *it->second;
    // A handler may answer before it read the request (an error, an unknown
    // method). When only a little of the request is left, the response
    // waits for it: a stream reset while they still send makes some clients
    // (curl) fail, and curl also hangs when the response ends its stream
    // before the upload is done. What is left fits in the stream's receive
    // window, so the peer can always send it.
    if (!stream.request_ended && stream.little_left() && *stream.body_left <= context_.limits.stream_window) {
        // With Content-Length 100000 and 50000 received, 50000 are left: under the 65536 limit, so
        // the response is held if stream_window is at least 50000. The head is copied since the
        // caller's may be gone by then. on_frame_recv sends it.
        stream.held_response = Stream::HeldResponse{head, with_body};
        return;
    }
    send_response(stream, head, with_body);
}

void Http2Connection::send_response(Stream& stream, const ResponseHead& head, bool with_body) {
    const std::int32_t stream_id = stream.state->id;
    stream.response_started = true;
    static const std::string status_name = ":status";
    std::string status = std::to_string(head.status);
    auto nva = make_nva(head.headers, &status, status_name);
    nghttp2_data_provider provider{};
    provider.read_callback = Callbacks::read_body;
    // Without a provider nghttp2 puts END_STREAM on the HEADERS frame itself. The status string
    // and the header fields need to live only until this call returns.
    int rv = nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(), with_body ? &provider : nullptr);
    if (rv != 0)
        TV_DEBUG(kTarget, "http/2 response on stream {} not sent: {}", stream_id, nghttp2_strerror(rv));
    wake();
}

void Http2Connection::resume(std::int32_t stream_id) {
    if (detached_ || !streams_.contains(stream_id)) return;
    // Undoes the deferral from read_body. nghttp2 refuses the call when nothing is deferred, and
    // that result can be ignored.
    nghttp2_session_resume_data(session_, stream_id);
    wake();
}

void Http2Connection::pace_bodies(std::chrono::steady_clock::time_point now) {
    if (detached_) return;
    const auto& limits = context_.limits;
    // At least 1, since it is a divisor below.
    const std::uint64_t rate = std::max<std::uint64_t>(limits.body_min_rate, 1);
    bool reset = false;
    for (auto& [id, stream] : streams_) {
        if (!stream->counted || stream->request_ended || stream->starved_reset) continue;
        // Waiting for the peer: everything it sent has been taken (or it
        // sent nothing), so only the peer can make the request go on. A
        // handler reading the body counts as held while it waits (see
        // Http2Body::read); a response held for the rest of the body, with
        // no handler left, is held here.
        bool waiting = false;
        bool abandoned = false;
        {
            // The input queue is shared with the handler's side, so it is read under the stream's
            // lock, held only for these few lines.
            std::lock_guard lock(stream->state->mutex);
            waiting = stream->state->in.empty() && !stream->state->in_error;
            abandoned = stream->state->in_abandoned;
        }
        // The whole time since the last look is charged if the stream is waiting now, so the
        // figure is as coarse as the interval between calls. Time in which received bytes lie
        // unread is the handler's and is not charged.
        if (waiting && stream->paced_at) stream->body_waited += now - *stream->paced_at;
        stream->paced_at = now;
        const bool held = waiting && abandoned;
        // Reports only changes, so that each hold is matched by one release, here or in
        // stream_gone.
        if (held != stream->body_held && info_.activity) {
            if (held)
                info_.activity->hold();
            else
                info_.activity->release();
        }
        stream->body_held = held;
        // The wait allowed grows with what has arrived. With a grace of 10 s, a rate of 1000 and
        // 5000 bytes received, it is 10 s + 5 s = 15 s. Multiplying by 1000 before dividing keeps
        // fractions of a second: 500 bytes earn 500 ms, not 0.
        const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            limits.body_grace + std::chrono::milliseconds(stream->body_received * 1000 / rate));
        if (stream->body_waited <= earned) continue;
        TV_DEBUG(kTarget, "http/2 stream {} reset: its request body came at under {} bytes a second", id,
                 rate);
        stream->starved_reset = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        reset = true;
    }
    if (reset) wake();
}

void Http2Connection::reset(std::int32_t stream_id, std::uint32_t error_code) {
    // Nothing is queued for a stream that has already closed.
    if (detached_ || !streams_.contains(stream_id)) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
    wake();
}

}  // namespace cloudapi::net
