// The request and response as every route sees them, whichever protocol
// (HTTP/1.1 or HTTP/2, plain or TLS) carried them. Handlers are written once
// against these types; the sessions of net/http1_session and net/http2_session
// fill them in.
//
// Bodies stream both ways. The request body is pulled chunk by chunk: the
// peer is allowed to send more only as the handler takes what came (HTTP/2
// flow control, TCP back-pressure on HTTP/1.1). Response writes wait while
// the peer is slow, so neither side buffers a whole body.
//
// A handler runs as a task of its own; when the peer resets the stream or
// closes the connection, the handler is cancelled (its current or next wait
// throws boost::system::system_error with operation_aborted) and its
// request's cancellation is set.
//
// Note for callers: g++ 12 may destroy a braced temporary or a lambda inside
// a co_await expression twice; build a ResponseHead, HeaderMap or closure in
// a named variable and move it in (`co_await writer.send_head(std::move(head))`).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "kit/core_error.hpp"
#include "net/connection_activity.hpp"
#include "net/header_map.hpp"
#include "kit/task.hpp"

namespace cloudapi::kit {
class AsyncEvent;
}  // namespace cloudapi::kit

namespace cloudapi::net {

using kit::AsyncEvent;
using kit::Result;
using kit::Task;
using kit::VoidResult;

}

namespace cloudapi::net {

// A run of octets of a body. A string, so that text bodies need no copy.
using Bytes = std::string;

enum class HttpVersion : std::uint8_t { Http10, Http11, Http2 };

// "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0".
std::string_view http_version_text(HttpVersion version);

// Set once when the peer gives up the request (stream reset, connection
// closed); never cleared. Copies share the state.
class Cancellation {
public:
    Cancellation();

    void cancel() const;
    bool is_cancelled() const;
    // Returns once cancelled. Cancelling the wait throws
    // boost::system::system_error (operation_aborted).
    Task<void> wait() const;

private:
    std::shared_ptr<AsyncEvent> event_;
};

struct RequestHead {
    std::string method;
    // The request target in origin form ("/a%20b?x=1"), as sent; "*" for
    // "OPTIONS *". An absolute-form target is reduced to its path and query.
    std::string target;
    // The Host header (HTTP/1.1) or the :authority pseudo-header (HTTP/2).
    std::string authority;
    // Every header field except HTTP/2 pseudo-headers, as received.
    HeaderMap headers;
    HttpVersion version = HttpVersion::Http11;
    bool tls = false;
    boost::asio::ip::tcp::endpoint remote;
    boost::asio::ip::tcp::endpoint local;
    // The connection's activity for its listener's cap; absent for a
    // request made without a listener.
    std::shared_ptr<ConnectionActivity> activity;
};

// Where a request body comes from. Each protocol session implements one; an
// in-memory one (BufferedBody) serves tests and requests without a body.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The next chunk, std::nullopt at the end of the body, or an error when
    // the body broke off (connection closed, stream reset, bad framing).
    virtual Task<Result<std::optional<Bytes>>> read() = 0;
    // The trailer fields; complete once read() has given std::nullopt.
    virtual HeaderMap trailers() = 0;
};

// A body held whole in memory, given out as one chunk.
class BufferedBody : public BodySource {
public:
    explicit BufferedBody(Bytes body = {}, HeaderMap trailers = {});
    Task<Result<std::optional<Bytes>>> read() override;
    HeaderMap trailers() override;

private:
    std::optional<Bytes> body_;
    HeaderMap trailers_;
};

class Request {
public:
    Request(RequestHead head, std::unique_ptr<BodySource> body,
            Cancellation cancellation = Cancellation());
    Request(Request&&) noexcept = default;
    Request& operator=(Request&&) noexcept = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    const RequestHead& head() const { return head_; }
    const std::string& method() const { return head_.method; }
    const std::string& target() const { return head_.target; }
    // The target up to "?" (not percent-decoded).
    std::string_view path() const;
    // The target after "?" (not percent-decoded); empty when there is none.
    std::string_view query() const;
    const std::string& authority() const { return head_.authority; }
    const HeaderMap& headers() const { return head_.headers; }
    HttpVersion version() const { return head_.version; }
    bool is_tls() const { return head_.tls; }
    const boost::asio::ip::tcp::endpoint& remote_endpoint() const { return head_.remote; }
    const boost::asio::ip::tcp::endpoint& local_endpoint() const { return head_.local; }
    // The Content-Length header when present and well formed.
    std::optional<std::uint64_t> content_length() const;

    // The next body chunk; std::nullopt once the body has ended (and from
    // then on). An error means the body broke off: never treat what came
    // before it as the whole body.
    Task<Result<std::optional<Bytes>>> read_chunk();
    // The whole body, for routes that do not stream. More than `max_bytes`
    // fails with TooLarge (at once when Content-Length says so), the
    // handler's cue to answer 413.
    Task<Result<Bytes>> read_all(std::uint64_t max_bytes);
    // True once read_chunk() has given std::nullopt.
    bool body_finished() const { return body_finished_; }
    // The request's trailer fields; empty until the body has ended.
    const HeaderMap& trailers() const { return trailers_; }

    // While the guard lives the request counts as held: a handler that
    // waits on purpose (a wrong password's delay) leaves its connection
    // among the first to close when the connection cap is reached.
    ConnectionHold hold_connection() const { return ConnectionHold(head_.activity); }

    const Cancellation& cancellation() const { return cancellation_; }
    bool is_cancelled() const { return cancellation_.is_cancelled(); }

private:
    RequestHead head_;
    std::unique_ptr<BodySource> body_;
    Cancellation cancellation_;
    HeaderMap trailers_;
    bool body_finished_ = false;
};

struct ResponseHead {
    std::uint16_t status = 200;
    HeaderMap headers;
};

// Sends one response. The order is send_head, any number of write, then
// finish; or respond alone. The session adds the framing itself
// (Content-Length when respond() knows the size, chunked encoding on
// HTTP/1.1 otherwise, Date is not added); connection-specific fields
// (Connection, Transfer-Encoding, Keep-Alive, Upgrade) set by a handler are
// dropped on HTTP/2. A response to HEAD, and a 204 or 304, carries no body:
// writes to it are discarded. A handler that ends without a response gets
// 500; one that ends without finish() has its body ended for it.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;

    // Sends the status and header fields. Fails when called twice or when
    // the peer is gone.
    virtual Task<VoidResult> send_head(ResponseHead head) = 0;
    // Appends a body chunk; waits while the peer does not keep up. On
    // HTTP/1.1 a body longer than the Content-Length given fails.
    virtual Task<VoidResult> write(Bytes chunk) = 0;
    // Ends the body.
    virtual Task<VoidResult> finish() = 0;
    // Ends the body with trailer fields (HTTP/2 trailers; on HTTP/1.1 the
    // chunked trailer, which needs a response sent without Content-Length).
    virtual Task<VoidResult> finish(HeaderMap trailers) = 0;
    // A whole response: head, body and end. Content-Length is set to the
    // body's size unless the head carries one (on HTTP/2 only for a body that
    // is not empty). To a HEAD request the body is left out but its length
    // still announced, so one handler serves GET and HEAD. On HTTP/2 an empty
    // body goes out as one HEADERS frame that ends the stream, which is also
    // how a trailers-only response (gRPC) is sent.
    virtual Task<VoidResult> respond(ResponseHead head, Bytes body) = 0;
    // respond() with an empty body and no header fields.
    virtual Task<VoidResult> respond(std::uint16_t status) = 0;

    // Whether write_file() can be used: file bytes then go from the page
    // cache to the connection without a copy through this process (plain
    // HTTP/1.1; TLS and HTTP/2 frame or encrypt every byte, so they cannot).
    virtual bool can_write_file() const { return false; }
    // Appends bytes [offset, offset + length) of the open regular file `fd`
    // to the body, as write() would with those bytes; waits while the peer
    // does not keep up. The descriptor must stay open until it returns. A
    // file that ends before offset + length fails with UnexpectedEof, some
    // of the range possibly sent: the response cannot be ended any more and
    // its connection closes, so a short body never passes for a whole one.
    // Fails with Unsupported where can_write_file() is false.
    virtual Task<VoidResult> write_file(int fd, std::uint64_t offset, std::uint64_t length);
    // A whole response whose body is bytes [offset, offset + length) of the
    // open regular file `fd`: send_head, write_file and finish in turn,
    // failing as the first of them that fails. A writer may send the head
    // and the start of the file together (HTTP/1.1: one segment for a small
    // file). Where can_write_file() is true.
    virtual Task<VoidResult> respond_file(ResponseHead head, int fd, std::uint64_t offset,
                                          std::uint64_t length);

    // Waits until `size` more body bytes can be queued without holding the
    // next write() back, and keeps that room for it: a handler that makes
    // its bytes on demand (reads a file) makes them only once the peer can
    // take them, so a peer that reads nothing pins no more than the send
    // buffer. May come before the head (the first piece of a body read
    // before its head is sent); room not written is given back when the
    // response ends. Where writes wait for the socket themselves (HTTP/1.1)
    // there is nothing to wait for.
    virtual Task<VoidResult> reserve(std::size_t size);

    virtual bool head_sent() const = 0;
    virtual bool finished() const = 0;
};

using Handler = std::function<Task<void>(Request&, ResponseWriter&)>;

}  // namespace cloudapi::net
