/*
 * Holds the parts of HTTP messages that do not depend on the protocol version: cancellation,
 * buffered bodies, request access and default response operations. A Request pulls chunks from its
 * BodySource until an empty optional marks the end, and only then takes over the trailers.
 * ResponseWriter's defaults let a concrete writer leave out file sending and room reservation.
 */
#include "net/http_message.hpp"

#include <charconv>

#include <fmt/format.h>
#include <utility>

#include "kit/async_event.hpp"

namespace cloudapi::net {

using kit::AsyncEvent;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;

std::string_view http_version_text(HttpVersion version) {
    switch (version) {
        case HttpVersion::Http10: return "HTTP/1.0";
        case HttpVersion::Http11: return "HTTP/1.1";
        case HttpVersion::Http2: return "HTTP/2.0";
    }
    // Reached only for a value outside the enumeration.
    return "HTTP/1.1";
}

// Copies share this event through the pointer, so cancelling one copy is seen by the others.
Cancellation::Cancellation() : event_(std::make_shared<AsyncEvent>()) {}

void Cancellation::cancel() const { event_->set(); }

bool Cancellation::is_cancelled() const { return event_->is_set(); }

Task<void> Cancellation::wait() const {
    // The local copy keeps the event alive while the coroutine is suspended, even if this object
    // goes away.
    auto event = event_;
    co_await event->wait();
}

BufferedBody::BufferedBody(Bytes body, HeaderMap trailers)
    : body_(std::move(body)), trailers_(std::move(trailers)) {
    // An empty body is stored as no body, so the first read reports the end and not a chunk of
    // zero bytes.
    if (body_->empty()) body_.reset();
}

Task<Result<std::optional<Bytes>>> BufferedBody::read() {
    // The exchange is needed because a moved-from optional still holds a value; without it, later
    // reads would never report the end.
    std::optional<Bytes> chunk = std::exchange(body_, std::nullopt);
    co_return chunk;
}

HeaderMap BufferedBody::trailers() { return trailers_; }

Request::Request(RequestHead head, std::unique_ptr<BodySource> body, Cancellation cancellation)
    : head_(std::move(head)), body_(std::move(body)), cancellation_(std::move(cancellation)) {}

std::string_view Request::path() const {
    std::string_view target = head_.target;
    // Without a '?' the whole target is the path. "/a?b=1?c" gives "/a" here and "b=1?c" from
    // query. Both are views into head_.target.
    return target.substr(0, target.find('?'));
}

std::string_view Request::query() const {
    std::string_view target = head_.target;
    auto mark = target.find('?');
    return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

std::optional<std::uint64_t> Request::content_length() const {
    auto text = head_.headers.get("content-length");
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The whole text must be a number that fits: "12a" and an overflowing value both count as no
    // declared length.
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

Task<Result<std::optional<Bytes>>> Request::read_chunk() {
    if (body_finished_ || !body_) {
        body_finished_ = true;
        co_return std::optional<Bytes>();
    }
    auto chunk = co_await body_->read();
    // A failed read does not mark the body finished; only the end does, after which the source is
    // not asked again.
    if (chunk && !*chunk) {
        body_finished_ = true;
        trailers_ = body_->trailers();
    }
    co_return chunk;
}

Task<Result<Bytes>> Request::read_all(std::uint64_t max_bytes) {
    auto declared = content_length();
    if (declared && *declared > max_bytes)
        co_return fail(ErrorKind::TooLarge,
                       fmt::format("request body of {} bytes exceeds the limit of {} bytes",
                                   *declared, max_bytes));
    Bytes body;
    while (true) {
        auto chunk = co_await read_chunk();
        if (!chunk) co_return fail(std::move(chunk.error()));
        if (!*chunk) co_return body;
        // The held size never exceeds the limit, so the subtraction cannot wrap. With a limit of
        // 10 and 8 held, a chunk of 3 fails because only 2 remain. This also covers bodies that
        // declare no length.
        if ((*chunk)->size() > max_bytes - body.size())
            co_return fail(ErrorKind::TooLarge,
                           fmt::format("request body exceeds the limit of {} bytes", max_bytes));
        body += **chunk;
    }
}

Task<VoidResult> ResponseWriter::write_file(int, std::uint64_t, std::uint64_t) {
    co_return fail(ErrorKind::Unsupported, "this response cannot send files directly");
}

Task<VoidResult> ResponseWriter::respond_file(ResponseHead head, int fd, std::uint64_t offset,
                                              std::uint64_t length) {
    // Each step runs only if the one before it succeeded, so a writer without its own write_file
    // fails here after its head was sent.
    auto sent = co_await send_head(std::move(head));
    if (!sent) co_return sent;
    auto written = co_await write_file(fd, offset, length);
    if (!written) co_return written;
    co_return co_await finish();
}

// Succeeds at once, so handlers can call reserve on a writer that does not override it.
Task<VoidResult> ResponseWriter::reserve(std::size_t) { co_return VoidResult(); }

}  // namespace cloudapi::net
