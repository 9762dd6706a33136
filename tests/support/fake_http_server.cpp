/*
 * Runs a small HTTP or HTTPS server on a loopback port, with one background thread driving all its
 * connections as coroutines. accept_loop starts a session for each accepted socket; serve reads
 * requests in a loop, answer records them and picks a route's handler, and send_reply writes the
 * result with any scripted range, chunking, delay or cut. Routes, recorded requests and the
 * connection count are shared with the test's thread and guarded by one mutex. The port, TLS
 * setting and certificate are set before the thread starts and are read without it.
 */
#include "support/fake_http_server.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "support/fake_route.hpp"
#include "support/self_signed_certificate.hpp"
#include "kit/task.hpp"

namespace cloudapi::testing {

using cloudapi::kit::Task;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Also bounds the send buffer for bodies without their own chunk sizes, so a huge generated body
// is produced a piece at a time.
constexpr std::size_t kPieceSize = 64 * 1024;

struct Route {
    std::string method;
    FakeRoutePattern pattern;
    // Shared so that a handler keeps its own state (a counter in a mutable
    // lambda) from one request to the next.
    std::shared_ptr<FakeHandler> handler;
};

// What a Range header asks of a body of `size` bytes.
struct RangeAnswer {
    // first and last are both inclusive, as in the header, and mean something only for Part.
    enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

std::optional<std::uint64_t> parse_number(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty()) return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits that fit 64 bits; "12x", "+5" and an overflowing number all
    // give nullopt.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One range of bytes; anything else (several ranges, another unit, bad
// syntax) gets the whole body, as a server may do.
RangeAnswer answer_range(std::string_view header, std::uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    if (!boost::algorithm::istarts_with(header, kUnit)) return {};
    const std::string_view spec = header.substr(kUnit.size());
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return {};
    const auto first = parse_number(spec.substr(0, dash));
    const auto last = parse_number(spec.substr(dash + 1));
    if (!first) {
        if (!last) return {};
        // Without a first number, the second counts bytes from the end: "bytes=-5" of 10 bytes
        // gives 5 to 9, and "bytes=-50" is clamped to 0 to 9. Zero bytes, or an empty body, cannot
        // be satisfied.
        if (*last == 0 || size == 0) return {RangeAnswer::Unsatisfiable};
        return {RangeAnswer::Part, size - std::min(*last, size), size - 1};
    }
    if (spec.size() > dash + 1 && !last) return {};
    if (last && *last < *first) return {};
    if (*first >= size) return {RangeAnswer::Unsatisfiable};
    // An open or too distant end stops at the last byte: for 10 bytes, "bytes=4-" and "bytes=4-99"
    // both give 4 to 9. The check above ensures that size - 1 does not wrap.
    return {RangeAnswer::Part, *first, last ? std::min(*last, size - 1) : size - 1};
}

// Copies everything out of the Beast message, so the record stays valid after the message is gone.
// Without a '?', the path is the whole target and the query stays empty.
FakeRequest to_fake_request(const http::request<http::string_body>& message,
                            std::uint64_t connection) {
    FakeRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const std::size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos)
        request.query = fake_parse_fields(std::string_view(request.target).substr(question + 1));
    for (const auto& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = message.body();
    request.connection = connection;
    return request;
}

// Statuses that HTTP defines as having no body; sending one would make the client read it as the
// start of the next reply.
bool has_no_body(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

// Where each piece of the body begins and how long it is.
std::vector<std::pair<std::uint64_t, std::uint64_t>> body_pieces(const FakeResponse& response,
                                                                 std::uint64_t length,
                                                                 bool whole) {
    // Offsets count from the start of what is sent, not of the full body. Scripted chunk sizes
    // describe the full body, so they are ignored for a 206. Otherwise 150000 bytes become pieces
    // of 65536, 65536 and 18928.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
    std::uint64_t offset = 0;
    if (response.chunked && whole && !response.chunk_sizes.empty()) {
        for (std::size_t size : response.chunk_sizes) {
            const std::uint64_t n = std::min<std::uint64_t>(size, length - offset);
            if (n != 0) pieces.emplace_back(offset, n);
            offset += n;
        }
    }
    for (; offset < length; offset += kPieceSize)
        pieces.emplace_back(offset, std::min<std::uint64_t>(kPieceSize, length - offset));
    return pieces;
}

// Closes the TCP socket itself, even under TLS, so the client sees the connection break without a
// TLS closing message.
template <class Stream>
void close_at_once(Stream& stream) {
    error_code ignored;
    boost::beast::get_lowest_layer(stream).close(ignored);
}

// Ends the sending side after the last reply so the client reads an end of stream; the socket
// closes once the session's coroutine ends.
Task<void> finish(tcp::socket& socket) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
}

// Under TLS an orderly end needs the close_notify exchange; without it a client may report a
// truncated stream. Errors are ignored because the reply has already gone out.
Task<void> finish(asio::ssl::stream<tcp::socket>& stream) {
    error_code ignored;
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
}

// Waits on a timer instead of sleeping, because a sleep would hold up the other connections on the
// same thread.
Task<void> pause(std::chrono::milliseconds wait) {
    if (wait.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
}

// Sends the reply; false when the connection must end without more ado.
template <class Stream>
Task<bool> send_reply(Stream& stream, const http::request<http::string_body>& request,
                      const FakeResponse& response) {
    // For "bytes=100-299" of a 1000-byte body, first becomes 100, length 200, the status 206 and
    // the Content-Range "bytes 100-299/1000".
    const std::uint64_t size = response.body_size();
    unsigned status = response.status;
    std::uint64_t first = 0;
    std::uint64_t length = size;
    std::optional<std::string> content_range;
    const auto range_header = request[http::field::range];
    if (response.ranges && !range_header.empty()) {
        const RangeAnswer range = answer_range(range_header, size);
        if (range.kind == RangeAnswer::Part) {
            status = 206;
            first = range.first;
            length = range.last - range.first + 1;
            content_range = fmt::format("bytes {}-{}/{}", range.first, range.last, size);
        } else if (range.kind == RangeAnswer::Unsatisfiable) {
            status = 416;
            // No body follows a 416; its Content-Range tells the client the real size.
            length = 0;
            content_range = fmt::format("bytes */{}", size);
        }
    }

    http::response<http::buffer_body> head;
    head.result(status);
    head.version(request.version());
    if (!response.reason.empty()) head.reason(response.reason);
    // insert keeps repeated names, such as two Set-Cookie headers, while the set calls below
    // replace a scripted value of the same name.
    for (const auto& [name, value] : response.headers) head.insert(name, value);
    if (response.ranges) head.set(http::field::accept_ranges, "bytes");
    if (content_range) head.set(http::field::content_range, *content_range);
    head.keep_alive(request.keep_alive());
    if (has_no_body(status)) {
        length = 0;
    } else if (response.chunked) {
        head.chunked(true);
    } else {
        head.content_length(length);
    }

    // The header goes out by itself, so it reaches the client before the first piece's delay and
    // even when the body is cut at 0 bytes.
    error_code ec;
    http::response_serializer<http::buffer_body> serializer(head);
    co_await http::async_write_header(stream, serializer,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    // A HEAD reply carries the headers of the full answer, its length included, but must stop
    // before the body.
    if (request.method() == http::verb::head || has_no_body(status)) co_return true;

    std::vector<char> buffer;
    std::uint64_t sent = 0;
    for (auto [offset, n] : body_pieces(response, length, status != 206)) {
        co_await pause(response.piece_delay);
        // A body exactly as long as drop_after is sent in full. With 102400 bytes and a limit of
        // 70000, the first piece sends 65536, and the second is trimmed to 4464 before the close.
        const bool cut = response.drop_after && sent + n > *response.drop_after;
        if (cut) n = *response.drop_after - sent;
        buffer.resize(n);
        // The piece's offset is relative to the range, so the range's start is added.
        response.read_body(first + offset, buffer);
        head.body().data = buffer.data();
        head.body().size = buffer.size();
        // Tells the serializer that the body goes on after this buffer, so it does not finish the
        // message yet.
        head.body().more = true;
        if (n != 0) {
            co_await http::async_write(stream, serializer,
                                       asio::redirect_error(asio::use_awaitable, ec));
            // need_buffer is the expected outcome here: the serializer has used up this piece and
            // wants the next one.
            if (ec && ec != http::error::need_buffer) co_return false;
        }
        sent += n;
        if (cut) {
            close_at_once(stream);
            co_return false;
        }
    }
    // An empty last buffer completes the message; for a chunked reply this writes the terminating
    // chunk.
    head.body().data = nullptr;
    head.body().size = 0;
    head.body().more = false;
    co_await http::async_write(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

}  // namespace

struct FakeHttpServer::State {
    bool tls = false;
    std::uint16_t port = 0;
    std::string certificate_pem;

    // Guards routes, requests and connections, which the test's thread and the server's thread
    // both use.
    mutable std::mutex mutex;
    std::vector<Route> routes;
    std::vector<FakeRequest> requests;
    std::uint64_t connections = 0;

    // Empty for plain HTTP, which is how session tells the two modes apart. It is declared before
    // io so that it outlives the suspended sessions, which are destroyed together with io.
    std::optional<asio::ssl::context> ssl;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    // Under the mutex: the newest route for `method` that takes the path.
    std::shared_ptr<FakeHandler> find_route(FakeRequest& request, std::string_view method) {
        // Searching from the back lets a test override an earlier route by adding another for the
        // same path. A route's method "*" takes any method.
        for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
            if (it->method != "*" && it->method != method) continue;
            if (auto captures = it->pattern.match(request.path)) {
                request.params = std::move(*captures);
                return it->handler;
            }
        }
        return nullptr;
    }

    // Records the request and finds the reply of the newest route that takes
    // it; HEAD falls back to the GET routes.
    FakeResponse answer(FakeRequest& request) {
        std::shared_ptr<FakeHandler> handler;
        {
            std::lock_guard lock(mutex);
            handler = find_route(request, request.method);
            // Tried after the HEAD search fails, so a route for HEAD or "*" wins even over a newer
            // GET route.
            if (!handler && request.method == "HEAD") handler = find_route(request, "GET");
            // Recorded after matching, so the copy includes the captured params. Requests that no
            // route takes are recorded too.
            requests.push_back(request);
        }
        if (!handler)
            return FakeResponse::text(404, "no fake route for " + request.method + " " + request.path);
        try {
            // Called without the mutex, so a handler may itself add routes or read the recorded
            // requests without a deadlock. The shared pointer keeps the handler in place if the
            // route list grows meanwhile. Handlers run on the server's only thread, so a slow one
            // holds up all connections.
            return (*handler)(request);
        } catch (const std::exception& error) {
            return FakeResponse::text(500, error.what());
        }
    }

    template <class Stream>
    Task<void> serve(Stream& stream, std::uint64_t connection) {
        // Lives as long as the connection, because a read may already take in the beginning of the
        // next request.
        boost::beast::flat_buffer buffer;
        while (true) {
            // A Beast parser handles a single message, so a new one is needed on each turn.
            http::request_parser<http::string_body> parser;
            parser.header_limit(64 * 1024);
            // Lifts Beast's default limit on request bodies, which would otherwise make large
            // uploads fail while being read.
            parser.body_limit(boost::none);
            error_code ec;
            co_await http::async_read_header(stream, buffer, parser,
                                             asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            // Such a client holds back its body until it sees this interim reply, which is why the
            // header is read separately from the body.
            if (boost::algorithm::iequals(parser.get()[http::field::expect], "100-continue")) {
                http::response<http::empty_body> go_on(http::status::continue_,
                                                       parser.get().version());
                co_await http::async_write(stream, go_on,
                                           asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
            }
            co_await http::async_read(stream, buffer, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            const http::request<http::string_body> message = parser.release();
            FakeRequest request = to_fake_request(message, connection);
            // The request is recorded and the handler run before the delay, so a test can see the
            // request while its reply is still held back, or when the connection is dropped.
            const FakeResponse response = answer(request);
            co_await pause(response.delay);
            if (response.drop) {
                close_at_once(stream);
                co_return;
            }
            const bool sent = co_await send_reply(stream, message, response);
            if (!sent) co_return;
            if (!message.keep_alive()) {
                co_await finish(stream);
                co_return;
            }
        }
    }

    // Owns the socket in its coroutine frame, so returning from any point closes the connection.
    // Exceptions end here, with a message on stderr, and do not affect other connections.
    Task<void> session(tcp::socket socket, std::uint64_t connection) {
        try {
            socket.set_option(tcp::no_delay(true));
            if (!ssl) {
                co_await serve(socket, connection);
                co_return;
            }
            asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
            error_code ec;
            co_await stream.async_handshake(asio::ssl::stream_base::server,
                                            asio::redirect_error(asio::use_awaitable, ec));
            // A failed handshake, for instance from a client that rejects the certificate, ends
            // the session quietly; its connection has already been counted.
            if (ec) co_return;
            co_await serve(stream, connection);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "fake http server: connection %llu: %s\n",
                         static_cast<unsigned long long>(connection), error.what());
        }
    }

    Task<void> accept_loop() {
        while (true) {
            error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted) co_return;
            // Other accept errors concern a single attempt, so the loop goes on listening.
            if (ec) continue;
            std::uint64_t connection = 0;
            {
                std::lock_guard lock(mutex);
                // Incremented before use, so the first connection is number 1.
                connection = ++connections;
            }
            asio::co_spawn(io, session(std::move(socket), connection), asio::detached);
        }
    }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}

// Everything the server's thread reads without the mutex must be set before that thread starts on
// the last line.
FakeHttpServer::FakeHttpServer(Options options) : state_(std::make_shared<State>()) {
    State& state = *state_;
    state.tls = options.tls;
    if (options.tls) {
        const SelfSignedCertificate identity = make_self_signed_certificate();
        state.certificate_pem = identity.certificate_pem;
        state.ssl.emplace(asio::ssl::context::tls_server);
        state.ssl->use_certificate_chain(asio::buffer(identity.certificate_pem));
        state.ssl->use_private_key(asio::buffer(identity.private_key_pem),
                                   asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, so several servers can run side by side; the real
    // number is read back after bind.
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    state.acceptor.open(endpoint.protocol());
    state.acceptor.set_option(tcp::acceptor::reuse_address(true));
    state.acceptor.bind(endpoint);
    // Listening starts before the constructor returns, so a client may connect at once and wait in
    // the backlog until the loop accepts it.
    state.acceptor.listen();
    state.port = state.acceptor.local_endpoint().port();
    // Spawned before the thread starts, because run would return immediately if it found no work.
    asio::co_spawn(state.io, state.accept_loop(), asio::detached);
    state.thread = std::thread([&state] { state.io.run(); });
}

// stop abandons open connections and pending delays instead of finishing them. The join must come
// before the state is released, since the thread holds a plain reference to it.
FakeHttpServer::~FakeHttpServer() {
    state_->io.stop();
    state_->thread.join();
}

std::uint16_t FakeHttpServer::port() const { return state_->port; }

std::string FakeHttpServer::base_url() const {
    return fmt::format("{}://127.0.0.1:{}", state_->tls ? "https" : "http", port());
}

std::string FakeHttpServer::url(std::string_view path_and_query) const {
    return base_url() + std::string(path_and_query);
}

const std::string& FakeHttpServer::certificate_pem() const { return state_->certificate_pem; }

FakeHttpServer& FakeHttpServer::on(std::string_view method, std::string_view pattern,
                                   FakeHandler handler) {
    // Routes can be added while the server is answering; they apply to requests matched
    // afterwards.
    std::lock_guard lock(state_->mutex);
    state_->routes.push_back({std::string(method), FakeRoutePattern(pattern),
                              std::make_shared<FakeHandler>(std::move(handler))});
    return *this;
}

FakeHttpServer& FakeHttpServer::on(std::string_view method, std::string_view pattern,
                                   FakeResponse response) {
    // The stored reply is copied for each request, so the route can answer any number of times.
    return on(method, pattern, [response = std::move(response)](const FakeRequest&) {
        return response;
    });
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
    // Returns a copy, a snapshot that later requests do not change.
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<FakeRequest> FakeHttpServer::requests(std::string_view method,
                                                  std::string_view path) const {
    std::lock_guard lock(state_->mutex);
    std::vector<FakeRequest> matching;
    for (const auto& request : state_->requests) {
        // The path is compared as sent, still percent-encoded and without its query. A HEAD
        // request answered by a GET route is found under "HEAD".
        if (request.method == method && request.path == path) matching.push_back(request);
    }
    return matching;
}

// Leaves the routes and the connection count as they are, so connection numbers keep rising.
void FakeHttpServer::clear_requests() {
    std::lock_guard lock(state_->mutex);
    state_->requests.clear();
}

// Counts accepted connections, not requests, so a test can tell whether a client reused one.
std::uint64_t FakeHttpServer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

}  // namespace cloudapi::testing
