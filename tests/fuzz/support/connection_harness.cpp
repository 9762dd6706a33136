#include "fuzz/support/connection_harness.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <variant>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "fuzz/support/fuzz_support.hpp"
#include "net/connection.hpp"
#include "net/http1_session.hpp"
#include "net/http2_session.hpp"
#include "kit/runtime.hpp"

namespace tavrin::fuzz {

namespace asio = boost::asio;
using asio::ip::tcp;
using cloudapi::kit::Task;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// How the client ends its sending.
enum class Ending {
    // It half-closes at once, as a client that has nothing more to ask does.
    HalfClose,
    // It keeps its end open, as a browser does, and half-closes only once
    // the server has taken in every byte sent and then been quiet for
    // kQuietSpell: a request left incomplete then ends instead of waiting
    // for bytes that never come, and complete ones are read (and answered,
    // a half-close notwithstanding) before the end of the stream arrives.
    WhenQuiet,
};

// Short: the wait only has to let the server start on what it has read.
constexpr auto kQuietSpell = std::chrono::microseconds(200);

// Bytes sent to the server that it has not read yet.
int unread_by_server(int server_fd) {
    int unread = 0;
    if (::ioctl(server_fd, FIONREAD, &unread) != 0) return 0;
    return unread;
}

// The client: sends everything, ends as told, then reads until the server
// closes. A server that closes early just ends the sending.
Task<void> client(tcp::socket socket, std::string bytes, Ending ending, int server_fd) {
    boost::system::error_code ignored;
    co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ignored));
    bool half_closed = false;
    if (ending == Ending::HalfClose) {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        half_closed = true;
    }
    asio::steady_timer quiet(socket.get_executor());
    std::array<char, 16384> answer;
    for (;;) {
        if (!half_closed) {
            quiet.expires_after(kQuietSpell);
            auto first = co_await (socket.async_read_some(asio::buffer(answer), asio::as_tuple(asio::use_awaitable)) ||
                                   quiet.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (first.index() == 1) {
                if (unread_by_server(server_fd) > 0) continue;
                socket.shutdown(tcp::socket::shutdown_send, ignored);
                half_closed = true;
                continue;
            }
            if (std::get<0>(std::get<0>(first))) break;
            continue;
        }
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(answer),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
}

Task<void> server(int server_fd, int client_fd, std::string_view client_bytes, Protocol protocol,
                  Ending ending, net::SessionContext context, net::ConnectionInfo info) {
    auto executor = co_await asio::this_coro::executor;
    // A stream socket pair stands in for a TCP connection: reads, writes and
    // half-closes behave the same, and nothing listens on a port.
    tcp::socket client_socket(executor, tcp::v4(), client_fd);
    std::string bytes(client_bytes);
    asio::co_spawn(executor, client(std::move(client_socket), std::move(bytes), ending, server_fd), asio::detached);

    net::PlainStream stream(tcp::socket(executor, tcp::v4(), server_fd));
    boost::beast::flat_buffer buffer;
    if (protocol == Protocol::Http2) {
        auto space = buffer.prepare(kHttp2Preface.size());
        std::memcpy(space.data(), kHttp2Preface.data(), kHttp2Preface.size());
        buffer.commit(kHttp2Preface.size());
        co_await net::run_http2_session(stream, buffer, info, context);
    } else {
        co_await net::run_http1_session(stream, buffer, info, context);
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
}

}  // namespace

void serve_connection(std::string_view client_bytes, Protocol protocol) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    run_to_end([&]() {
        return server(fds[0], fds[1], client_bytes, protocol, Ending::HalfClose,
                      net::SessionContext{reading_handler(), net::Limits()}, net::ConnectionInfo());
    });
}

void serve_connection_kept_open(std::string_view client_bytes, Protocol protocol, const net::Handler& handler,
                                const net::ConnectionInfo& info) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    // Every byte is in the socket before the session reads, so an idle
    // connection is one whose requests have all been answered: it may close
    // at once.
    net::Limits limits;
    limits.idle_timeout = std::chrono::milliseconds(1);
    limits.http2_idle_timeout = std::chrono::milliseconds(1);
    cloudapi::kit::block_on(server(fds[0], fds[1], client_bytes, protocol, Ending::WhenQuiet,
                              net::SessionContext{handler, limits}, info));
}

}  // namespace tavrin::fuzz
