#include "net/http2_session.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "kit/logging/logging.hpp"
#include "net/http2_connection.hpp"
#include "net/memory_release.hpp"

namespace cloudapi::net {

using kit::Task;

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kReadSize = 64 * 1024;
// Time left to send what is queued (a GOAWAY) once the peer is done.
constexpr auto kFlushTimeout = std::chrono::seconds(5);

// The reader and the writer of one connection; both run on its worker.
template <class Stream>
struct Http2Io {
    Http2Io(Stream& s, const asio::any_io_executor& executor)
        : stream(s), wake(executor), writer_ended(executor), idle_timer(executor), idle_ended(executor) {
        wake.expires_at(asio::steady_timer::time_point::max());
        writer_ended.expires_at(asio::steady_timer::time_point::max());
        idle_ended.expires_at(asio::steady_timer::time_point::max());
    }

    void notify() {
        wake_pending = true;
        wake.cancel();
    }

    Task<void> write_loop() {
        std::string out;
        while (true) {
            out.clear();
            if (!connection->produce(out, kWriteBatch)) break;
            if (!out.empty()) {
                auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out),
                                                          asio::as_tuple(asio::use_awaitable));
                if (ec) break;
                continue;
            }
            if (connection->reset_starved_streams()) continue;
            if (closing || !connection->wants_io()) break;
            if (!wake_pending) co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
            wake_pending = false;
        }
        closing = true;
        beast::get_lowest_layer(stream).close();
    }

    // Ends the connection once it has had no open stream for `timeout`: a
    // peer that sent only its preface or SETTINGS, or nothing after its
    // last request. Wakes when the time-out would end and looks again.
    // The idle time-out, and the pace of request bodies while streams are
    // open.
    Task<void> idle_loop(std::chrono::milliseconds timeout) {
        while (!closing) {
            auto since = connection->idle_since();
            auto now = std::chrono::steady_clock::now();
            if (since && now >= *since + timeout) {
                connection->go_away();
                break;
            }
            if (!since) connection->pace_bodies(now);
            // A stream opened while the connection was idle is paced from
            // the next tick on: the wait is never longer than a tick.
            idle_timer.expires_at(std::min(since ? *since + timeout : now + timeout,
                                           now + Http2Connection::kBodyPaceTick));
            auto [ec] = co_await idle_timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) break;
        }
    }

    Task<void> read_loop(beast::flat_buffer& buffer) {
        auto pending = buffer.cdata();
        bool ok = connection->receive(static_cast<const std::uint8_t*>(pending.data()), pending.size());
        buffer.consume(buffer.size());
        std::vector<std::uint8_t> input(kReadSize);
        bool peer_done = false;
        while (ok && !closing) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(input),
                                                           asio::as_tuple(asio::use_awaitable));
            if (ec) {
                peer_done = ec == asio::error::eof;
                break;
            }
            ok = connection->receive(input.data(), n);
        }
        if (peer_done && !closing) {
            // A peer that half-closed still reads the replies it waits for:
            // the writer goes on until the connection has nothing more to say.
            connection->peer_finished();
            co_return;
        }
        if (!closing) {
            closing = true;
            beast::get_lowest_layer(stream).expires_after(kFlushTimeout);
            notify();
        }
    }

    Stream& stream;
    std::shared_ptr<Http2Connection> connection;
    asio::steady_timer wake;
    asio::steady_timer writer_ended;
    asio::steady_timer idle_timer;
    asio::steady_timer idle_ended;
    bool wake_pending = false;
    bool closing = false;
    bool writer_done = false;
    bool idle_done = false;
};

}  // namespace

template <class Stream>
Task<void> run_http2_session(Stream& stream, beast::flat_buffer& buffer, const ConnectionInfo& info,
                             const SessionContext& context) {
    auto executor = co_await asio::this_coro::executor;
    Http2Io<Stream> io(stream, executor);
    io.connection = std::make_shared<Http2Connection>(executor, info, context, [&io] { io.notify(); });
    if (auto started = io.connection->start(); !started) {
        TV_ERROR("cloudapi::net", "http/2 session failed: {}", started.error().display());
        co_return;
    }
    asio::co_spawn(executor, io.write_loop(), [&io](std::exception_ptr) {
        io.writer_done = true;
        io.writer_ended.cancel();
    });
    asio::co_spawn(executor, io.idle_loop(context.limits.http2_idle_timeout), [&io](std::exception_ptr) {
        io.idle_done = true;
        io.idle_ended.cancel();
    });
    co_await io.read_loop(buffer);
    while (!io.writer_done) co_await io.writer_ended.async_wait(asio::as_tuple(asio::use_awaitable));
    io.idle_timer.cancel();
    while (!io.idle_done) co_await io.idle_ended.async_wait(asio::as_tuple(asio::use_awaitable));

    for (auto& task : io.connection->shut_down()) co_await task.join();
    io.connection->detach();
    if (io.connection->peak_queued() >= kTrimAfterHeldBytes) release_freed_memory(executor);
}

template Task<void> run_http2_session<PlainStream>(PlainStream&, beast::flat_buffer&, const ConnectionInfo&,
                                                   const SessionContext&);
template Task<void> run_http2_session<TlsStream>(TlsStream&, beast::flat_buffer&, const ConnectionInfo&,
                                                 const SessionContext&);

}  // namespace cloudapi::net
