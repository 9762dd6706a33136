#include "net/http1_session.hpp"

#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "kit/logging/logging.hpp"
#include "net/http1_watch.hpp"
#include "net/http1_writer.hpp"
#include "net/request_framing.hpp"
#include "net/log_target.hpp"

namespace cloudapi::net {

using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::fail;
using kit::io_error;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// The first read of a request head.
constexpr std::size_t kHeadRead = 16 * 1024;
// Unread request body the session discards to keep a connection open.
constexpr std::uint64_t kMaxDrain = 1024 * 1024;
constexpr auto kCloseTimeout = std::chrono::seconds(2);
// A closing connection reads and drops what the peer still sends for at
// most this long: a peer still writing a body answered early (a wrong
// token, a message over the limit) would otherwise be reset by a close
// with its bytes unread and lose the answer. Bounded by time, not bytes: a
// fast peer's large body must not outlast a byte budget either.
constexpr auto kLingerTime = std::chrono::seconds(5);

using Parser = beast_http::request_parser<beast_http::buffer_body>;
using Phase = Http1Watch::Phase;

// What a served request leaves the connection fit for.
enum class Next : std::uint8_t {
    Request,   // the next request may follow
    Close,     // end the connection
    PeerDone,  // end it: the peer has sent all it will (its end of stream was read)
};

std::string to_string(beast::string_view text) { return std::string(text.data(), text.size()); }

// What the session and the handler running beside it tell each other. Both
// run on the connection's worker.
struct Exchange {
    explicit Exchange(const asio::any_io_executor& executor) : wake(executor) {
        wake.expires_at(asio::steady_timer::time_point::max());
    }
    void notify() { wake.cancel(); }

    asio::steady_timer wake;
    bool handler_done = false;
    bool handler_failed = false;
    bool body_done = false;
    bool watching = false;
};

template <class Stream>
class Http1Body final : public BodySource {
public:
    Http1Body(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
              Http1Writer<Stream>& writer, bool expect_continue, std::size_t head_fields,
              Exchange& exchange, Http1Watch& watch)
        : stream_(stream),
          buffer_(buffer),
          parser_(parser),
          writer_(writer),
          expect_continue_(expect_continue),
          head_fields_(head_fields),
          exchange_(exchange),
          watch_(watch) {}

    Task<Result<std::optional<Bytes>>> read() override {
        if (broken_) co_return fail(ErrorKind::ConnectionAborted, "request body broke off");
        if (parser_.is_done()) co_return std::optional<Bytes>();
        if (expect_continue_) {
            auto sent = co_await writer_.send_continue();
            if (!sent) co_return fail(std::move(sent.error()));
        }
        // The parser reads the socket into the connection's buffer as far
        // as its room goes: a buffer left small by the request head (or the
        // protocol sniff) would cut the body into 4 KiB pieces.
        buffer_.reserve(kReadChunk);
        while (true) {
            Bytes chunk;
            chunk.resize_and_overwrite(kReadChunk, [](char*, std::size_t n) { return n; });
            auto& body = parser_.get().body();
            body.data = chunk.data();
            body.size = chunk.size();
            // A peer that stops sending the body it announced is cut off;
            // a handler that reads slowly only holds the peer back.
            watch_.enter(Phase::Body);
            auto [ec, n] = co_await beast_http::async_read_some(stream_, buffer_, parser_,
                                                          asio::as_tuple(asio::use_awaitable));
            watch_.enter(Phase::Busy);
            if (ec == beast_http::error::need_buffer) ec = {};
            chunk.resize(chunk.size() - body.size);
            watch_.body_received(chunk.size());
            body.data = nullptr;
            body.size = 0;
            if (ec) {
                broken_ = true;
                co_return fail(body_error(ec));
            }
            if (parser_.is_done()) {
                // An idle connection keeps no body-sized room.
                buffer_.shrink_to_fit();
                exchange_.body_done = true;
                exchange_.notify();
            }
            if (!chunk.empty()) co_return std::optional<Bytes>(std::move(chunk));
            if (parser_.is_done()) co_return std::optional<Bytes>();
        }
    }

    HeaderMap trailers() override {
        HeaderMap fields;
        if (!parser_.is_done()) return fields;
        auto& message = parser_.get();
        auto it = message.begin();
        std::advance(it, head_fields_);
        for (; it != message.end(); ++it) fields.add(to_string(it->name_string()), to_string(it->value()));
        return fields;
    }

    bool broken() const { return broken_; }

private:
    static CoreError body_error(const boost::system::error_code& ec) {
        if (ec == beast_http::error::partial_message || ec == beast_http::error::end_of_stream ||
            ec == asio::error::eof)
            return CoreError(ErrorKind::ConnectionAborted, "request body ended early");
        if (ec.category() == beast_http::make_error_code(beast_http::error::bad_method).category())
            return CoreError(ErrorKind::InvalidData, "malformed request body: " + ec.message());
        return io_error(ec, "reading the request body");
    }

    Stream& stream_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    Http1Writer<Stream>& writer_;
    bool expect_continue_;
    std::size_t head_fields_;
    Exchange& exchange_;
    Http1Watch& watch_;
    bool broken_ = false;
};

Task<void> run_handler(const Handler& handler, Request& request, ResponseWriter& writer,
                       Exchange& exchange) {
    try {
        co_await handler(request, writer);
    } catch (const std::exception& e) {
        exchange.handler_failed = true;
        if (request.is_cancelled())
            TV_DEBUG(kTarget, "handler of {} {} ended with the connection", request.method(),
                     request.path());
        else
            TV_ERROR(kTarget, "handler of {} {} failed: {}", request.method(), request.path(),
                     e.what());
    }
}

// Reduces an absolute-form target ("http://host/p?q") to origin form; gives
// the authority it named, else empty.
std::string to_origin_form(std::string& target) {
    if (target.empty() || target.front() == '/' || target == "*") return {};
    auto scheme_end = target.find("://");
    if (scheme_end == std::string::npos) return {};
    auto authority_start = scheme_end + 3;
    auto path_start = target.find_first_of("/?", authority_start);
    std::string authority = target.substr(authority_start, path_start - authority_start);
    std::string rest = path_start == std::string::npos ? "" : target.substr(path_start);
    target = rest.empty() || rest.front() != '/' ? "/" + rest : rest;
    return authority;
}

// Ends a connection politely: what the peer still sends is read and
// dropped (through TLS on a TLS connection) until its end or kLingerTime,
// so that it reads our last response instead of a reset; then TLS
// close_notify or TCP's end. Plain TCP half-closes first, so a peer
// waiting for the end of the response leaves at once. `peer_done`: the end
// of the peer's stream has been read already. A draining connection does
// nothing the peer needs: it ranks as held, first to go at the cap.
template <class Stream>
Task<void> close_gracefully(Stream& stream, ConnectionActivity* activity, bool peer_done) {
    auto& lowest = beast::get_lowest_layer(stream);
    if (activity) activity->set_receiving_body();
    lowest.expires_after(kLingerTime);
    boost::system::error_code ec;
    if constexpr (!std::is_same_v<Stream, TlsStream>)
        lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    std::string discard(64 * 1024, '\0');
    while (!ec && !peer_done) {
        auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(discard),
                                                            asio::as_tuple(asio::use_awaitable));
        ec = read_ec;
    }
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        // A peer gone or silent past the linger gets no close_notify.
        if (ec != beast::error::timeout) {
            lowest.expires_after(kCloseTimeout);
            co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
        }
    }
    lowest.close();
}

template <class Stream>
Task<void> reject(Stream& stream, ConnectionActivity* activity, std::uint16_t status) {
    auto known = beast_http::obsolete_reason(beast_http::int_to_status(status));
    std::string text = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                   status, std::string_view(known.data(), known.size()));
    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_after(kCloseTimeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text),
                                              asio::as_tuple(asio::use_awaitable));
    if (!ec) co_await close_gracefully(stream, activity, false);
}

// Serves one request.
template <class Stream>
Task<Next> serve_request(Stream& stream, beast::flat_buffer& buffer, const ConnectionInfo& info,
                         const SessionContext& context, Http1Watch& watch) {
    const Limits& limits = context.limits;
    auto& lowest = beast::get_lowest_layer(stream);
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_header_bytes, UINT32_MAX)));
    parser.body_limit(boost::none);

    if (buffer.size() == 0) {
        // Nothing of the next request yet: the idle wait, which ends at its
        // first byte (usually with the whole head).
        watch.enter(Phase::Idle);
        auto [idle_ec, got] = co_await stream.async_read_some(buffer.prepare(kHeadRead),
                                                              asio::as_tuple(asio::use_awaitable));
        watch.enter(Phase::Busy);
        if (idle_ec) co_return idle_ec == asio::error::eof ? Next::PeerDone : Next::Close;
        buffer.commit(got);
    }
    watch.enter(Phase::Head);
    auto [ec, n] = co_await beast_http::async_read_header(stream, buffer, parser,
                                                    asio::as_tuple(asio::use_awaitable));
    watch.enter(Phase::Busy);
    if (ec) {
        if (ec == beast_http::error::header_limit) {
            co_await reject(stream, info.activity.get(), 431);
        } else if (ec.category() == beast_http::make_error_code(beast_http::error::bad_method).category() &&
                   ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message) {
            TV_DEBUG(kTarget, "malformed request from {}: {}", info.remote.address().to_string(),
                     ec.message());
            co_await reject(stream, info.activity.get(), 400);
        }
        co_return Next::Close;
    }

    auto& message = parser.get();
    std::size_t field_count = static_cast<std::size_t>(std::distance(message.begin(), message.end()));
    if (field_count > limits.max_header_count) {
        co_await reject(stream, info.activity.get(), 431);
        co_return Next::Close;
    }
    if (message.version() != 10 && message.version() != 11) {
        co_await reject(stream, info.activity.get(), 400);
        co_return Next::Close;
    }

    RequestHead head;
    head.method = to_string(message.method_string());
    head.target = to_string(message.target());
    head.version = message.version() == 10 ? HttpVersion::Http10 : HttpVersion::Http11;
    head.tls = info.tls;
    head.remote = info.remote;
    head.local = info.local;
    head.activity = info.activity;
    for (const auto& field : message) head.headers.add(to_string(field.name_string()), to_string(field.value()));
    auto hosts = head.headers.get_all("host");
    if (hosts.size() > 1 || (hosts.empty() && head.version == HttpVersion::Http11)) {
        co_await reject(stream, info.activity.get(), 400);
        co_return Next::Close;
    }
    if (!request_framing_is_sound(head.headers, head.version)) {
        TV_DEBUG(kTarget, "request from {} with ambiguous body framing refused",
                 info.remote.address().to_string());
        co_await reject(stream, info.activity.get(), 400);
        co_return Next::Close;
    }
    head.authority = hosts.empty() ? std::string() : std::string(hosts.front());
    if (auto authority = to_origin_form(head.target); !authority.empty()) head.authority = authority;

    bool expect_continue = head.version == HttpVersion::Http11 &&
                           head.headers.has_token("expect", "100-continue");
    auto executor = co_await asio::this_coro::executor;
    Exchange exchange(executor);
    exchange.body_done = parser.is_done();
    Http1Writer<Stream> writer(stream, head.method, head.version, parser.keep_alive());
    auto body = std::make_unique<Http1Body<Stream>>(stream, buffer, parser, writer, expect_continue,
                                                    field_count, exchange, watch);
    auto* body_source = body.get();
    Cancellation cancellation;
    Request request(std::move(head), std::move(body), cancellation);

    asio::cancellation_signal abort_handler;
    asio::co_spawn(executor, run_handler(context.handler, request, writer, exchange),
                   asio::bind_cancellation_slot(abort_handler.slot(), [&](std::exception_ptr) {
                       exchange.handler_done = true;
                       if (exchange.watching) lowest.cancel();
                       exchange.notify();
                   }));

    // While the handler runs, a read of the idle connection tells when the
    // peer goes away or half-closes; it starts once the request body has
    // been read, and bytes it gets (a pipelined request) stay in the buffer.
    bool watched = false;
    bool peer_done = false;
    if (!exchange.handler_done) {
        // A handler that needed no wait has its end posted: let it arrive
        // before paying for a watch that would be cancelled at once.
        co_await asio::post(executor, asio::use_awaitable);
    }
    while (!exchange.handler_done) {
        if (exchange.body_done && !watched && buffer.size() == 0) {
            watched = true;
            exchange.watching = true;
            auto [read_ec, read_n] = co_await stream.async_read_some(
                buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
            exchange.watching = false;
            if (!read_ec) {
                buffer.commit(read_n);
                continue;
            }
            // The end of the peer's stream is read once: that read spends
            // the socket's edge-triggered readiness, so a later read would
            // wait for an event that never comes (until the idle time-out).
            peer_done = read_ec == asio::error::eof;
            // A peer may half-close once its request is sent and still read
            // the whole reply; one that leaves after the reply began is gone.
            bool half_closed = peer_done && !writer.head_sent();
            if (!exchange.handler_done && !half_closed) {
                cancellation.cancel();
                abort_handler.emit(asio::cancellation_type::terminal);
            }
            continue;
        }
        co_await exchange.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    const Next closing = peer_done ? Next::PeerDone : Next::Close;
    if (cancellation.is_cancelled()) co_return closing;

    if (!writer.head_sent()) {
        if (!exchange.handler_failed)
            TV_ERROR(kTarget, "handler of {} {} gave no response", request.method(), request.path());
        writer.close_after();
        co_await writer.respond(500);
    } else if (!writer.finished()) {
        if (exchange.handler_failed) co_return closing;  // a cut body must not look whole
        co_await writer.finish();
    }
    if (!writer.reusable() || body_source->broken()) co_return closing;

    if (!parser.is_done()) {
        // A peer still waiting for "100 Continue" may never send the body:
        // where its next request would start is unknown.
        if (expect_continue && !writer.continue_sent()) co_return closing;
        std::uint64_t drained = 0;
        while (!parser.is_done() && drained <= kMaxDrain) {
            auto chunk = co_await body_source->read();
            if (!chunk || !*chunk) break;
            drained += (*chunk)->size();
        }
        if (!parser.is_done()) co_return closing;
    }
    co_return peer_done ? Next::PeerDone : Next::Request;
}

}  // namespace

template <class Stream>
Task<void> run_http1_session(Stream& stream, beast::flat_buffer& buffer, const ConnectionInfo& info,
                             const SessionContext& context) {
    auto& lowest = beast::get_lowest_layer(stream);
    auto executor = co_await asio::this_coro::executor;
    auto watch = std::make_shared<Http1Watch>(executor, lowest, context.limits, info.activity.get());
    struct StopWatch {
        Http1Watch& watch;
        ~StopWatch() { watch.stop(); }
    } stop_watch{*watch};
    Next next = Next::Request;
    while (next == Next::Request) next = co_await serve_request(stream, buffer, info, context, *watch);
    if (lowest.socket().is_open())
        co_await close_gracefully(stream, info.activity.get(), next == Next::PeerDone);
}

template Task<void> run_http1_session<PlainStream>(PlainStream&, beast::flat_buffer&,
                                                   const ConnectionInfo&, const SessionContext&);
template Task<void> run_http1_session<TlsStream>(TlsStream&, beast::flat_buffer&,
                                                 const ConnectionInfo&, const SessionContext&);

}  // namespace cloudapi::net
