/*
 * Turns a handler's response into HTTP/1.1 bytes on the stream. The head comes first: prepare_head
 * validates it and fixes the body framing, which admit_body and end_body then enforce for the
 * body. Nearly everything goes out through write_out, while file ranges on a plain stream go
 * through send_file_range. A handler may send head, body parts and end in that order, or give the
 * whole response to one call. Failures that leave the peer with a partial message set broken_,
 * which stops later body writes and keeps the connection from being reused.
 */
#include "net/http1_writer.hpp"

#include <array>
#include <charconv>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "net/file_send.hpp"

namespace cloudapi::net {

using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using kit::io_error;

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

namespace {

bool status_without_body(std::uint16_t status) { return status == 204 || status == 304; }

// Accepts a whole decimal number only: "12a" stops before the end, "+5" does not parse, and a
// value above 64 bits gives an error code, so all of them yield nullopt.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// An unknown status such as 299 gets an empty phrase; the status line keeps the space before it.
std::string_view reason_phrase(std::uint16_t status) {
    auto known = beast_http::int_to_status(status);
    if (known == beast_http::status::unknown) return {};
    auto text = beast_http::obsolete_reason(known);
    return {text.data(), text.size()};
}

// On a bad field the ones before it are already in `out`, so callers must drop the string when
// this fails.
VoidResult append_fields(std::string& out, const HeaderMap& fields) {
    for (const auto& field : fields) {
        if (!is_valid_field_name(field.name) || !is_valid_field_value(field.value))
            return fail(ErrorKind::InvalidInput,
                        fmt::format("invalid response header field {:?}", field.name));
        out += field.name;
        out += ": ";
        out += field.value;
        out += "\r\n";
    }
    return {};
}

}  // namespace

template <class Stream>
Http1Writer<Stream>::Http1Writer(Stream& stream, std::string method, HttpVersion version,
                                 bool keep_alive)
    : stream_(stream), method_(std::move(method)), version_(version), keep_alive_(keep_alive) {}

// Leaves the state alone: a caller whose mistake also spoils the connection sets broken_ itself.
template <class Stream>
std::unexpected<CoreError> Http1Writer<Stream>::usage_error(std::string message) {
    return fail(ErrorKind::InvalidInput, std::move(message));
}

template <class Stream>
Result<std::string> Http1Writer<Stream>::prepare_head(ResponseHead& head) {
    if (head_sent_) return fail(ErrorKind::InvalidInput, "response head already sent");
    if (head.status < 200 || head.status > 999)
        return fail(ErrorKind::InvalidInput, fmt::format("invalid response status {}", head.status));
    // The framing is ours to choose; a handler's own would contradict it.
    head.headers.remove("transfer-encoding");
    // Has to be read before the field is removed. A handler can only turn keep-alive off here,
    // never on.
    if (head.headers.has_token("connection", "close")) keep_alive_ = false;
    head.headers.remove("connection");
    head.headers.remove("keep-alive");

    // The framing state is set anew because a rejected head leaves head_sent_ false, and the
    // handler may then try another one.
    no_body_ = method_ == "HEAD" || status_without_body(head.status);
    chunked_ = false;
    declared_length_.reset();
    if (auto length = head.headers.get("content-length")) {
        declared_length_ = parse_length(*length);
        if (!declared_length_)
            return fail(ErrorKind::InvalidInput, fmt::format("invalid Content-Length {:?}", *length));
    }
    // A body without a length needs some other end mark: the last chunk, or for HTTP/1.0, which
    // has no chunked encoding, the closing of the connection.
    if (!no_body_ && !declared_length_) {
        if (version_ == HttpVersion::Http10)
            keep_alive_ = false;  // the end of the connection ends the body
        else
            chunked_ = true;
    }
    if (version_ == HttpVersion::Http10) keep_alive_ = false;

    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", head.status, reason_phrase(head.status));
    if (auto appended = append_fields(out, head.headers); !appended) return fail(appended.error());
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    // An HTTP/1.0 peer expects the close anyway, so the field is left out for it.
    if (!keep_alive_ && version_ != HttpVersion::Http10) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

template <class Stream>
Task<VoidResult> Http1Writer<Stream>::write_out(std::string_view first, std::string_view second) {
    if constexpr (std::is_same_v<Stream, PlainStream>) {
        // Most responses fit the socket's send buffer: writing at once
        // spares the round trip through the scheduler that an asynchronous
        // write costs even when the bytes go out immediately.
        auto& socket = stream_.socket();
        boost::system::error_code ec;
        // Without non-blocking mode, write_some could stall the worker on a full send buffer. If
        // the mode cannot be set, `ec` skips the write and ends in the error return below.
        if (!socket.non_blocking()) socket.non_blocking(true, ec);
        std::size_t n = 0;
        if (!ec) {
            std::array<asio::const_buffer, 2> buffers{asio::buffer(first), asio::buffer(second)};
            n = socket.write_some(buffers, ec);
        }
        // A full send buffer is no failure: `n` stays 0 and the asynchronous write below takes all
        // the bytes.
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
            broken_ = true;
            co_return fail(io_error(ec, "writing the response"));
        }
        // Drops what went out. With 100 and 50 bytes and n = 120, `first` is done and `second`
        // loses 20; with n = 60, `first` keeps 40 and `second` stays whole.
        if (n >= first.size()) {
            second.remove_prefix(n - first.size());
            first = {};
        } else {
            first.remove_prefix(n);
        }
        if (first.empty() && second.empty()) co_return VoidResult();
    }
    // The views must stay valid while this is suspended; callers pass literals or strings held in
    // their own coroutine frames.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(first), asio::buffer(second)};
    auto [ec, n] = co_await asio::async_write(stream_, buffers, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        broken_ = true;
        co_return fail(io_error(ec, "writing the response"));
    }
    co_return VoidResult();
}

template <class Stream>
Task<VoidResult> Http1Writer<Stream>::send_continue() {
    // A late or repeated call succeeds without writing, since an interim response after the head
    // would land inside the body.
    if (continue_sent_ || head_sent_ || broken_) co_return VoidResult();
    continue_sent_ = true;
    co_return co_await write_out("HTTP/1.1 100 Continue\r\n\r\n");
}

template <class Stream>
Task<VoidResult> Http1Writer<Stream>::send_head(ResponseHead head) {
    auto text = prepare_head(head);
    if (!text) co_return fail(std::move(text.error()));
    // Set before the write, so a head that fails halfway still counts as sent and no second one
    // can follow it.
    head_sent_ = true;
    co_return co_await write_out(*text);
}

template <class Stream>
Result<bool> Http1Writer<Stream>::admit_body(std::uint64_t size) {
    if (!head_sent_) return usage_error("body written before the response head");
    if (finished_) return usage_error("body written after the end of the response");
    if (broken_) return fail(ErrorKind::BrokenPipe, "the response can no longer be written");
    // An empty write must not reach the chunked path: a chunk of size 0 would end the body.
    if (no_body_ || size == 0) return false;
    if (declared_length_) {
        // Compares with what is left, as written_ + size could overflow. With 10 declared and 7
        // written, 4 more bytes are refused. written_ never passes the declared length, so the
        // subtraction cannot wrap.
        if (size > *declared_length_ - written_) {
            broken_ = true;
            return usage_error("response body longer than its Content-Length");
        }
        written_ += size;
    }
    return true;
}

template <class Stream>
Task<VoidResult> Http1Writer<Stream>::write(Bytes chunk) {
    auto admitted = admit_body(chunk.size());
    if (!admitted) co_return fail(std::move(admitted.error()));
    if (!*admitted) co_return VoidResult();
    if (chunked_) {
        // The size is in hexadecimal, so 26 bytes give "1a". It must be taken before the line end
        // is appended to the chunk, as that is not part of the count.
        std::string frame = fmt::format("{:x}\r\n", chunk.size());
        chunk += "\r\n";
        co_return co_await write_out(frame, chunk);
    }
    co_return co_await write_out(chunk);
}

template <class Stream>
bool Http1Writer<Stream>::can_write_file() const {
    return std::is_same_v<Stream, PlainStream>;
}

template <class Stream>
Task<VoidResult> Http1Writer<Stream>::write_file(int fd, std::uint64_t offset, std::uint64_t length) {
    if constexpr (!std::is_same_v<Stream, PlainStream>) {
        co_return co_await ResponseWriter::write_file(fd, offset, length);
    } else {
        auto admitted = admit_body(length);
        if (!admitted) co_return fail(std::move(admitted.error()));
        if (!*admitted) co_return VoidResult();
        if (chunked_) {
            std::string frame = fmt::format("{:x}\r\n", length);
            auto framed = co_await write_out(frame);
            if (!framed) co_return framed;
        }
        auto sent = co_await send_file_range(stream_.socket(), fd, offset, length);
        if (!sent) {
            // Part of the announced range may be out already, so the framing can no longer be
            // completed.
            broken_ = true;
            co_return sent;
        }
        if (chunked_) co_return co_await write_out("\r\n");
        co_return VoidResult();
    }
}

template <class Stream>
Task<VoidResult> Http1Writer<Stream>::respond_file(ResponseHead head, int fd, std::uint64_t offset,
                                                   std::uint64_t length) {
    if constexpr (!std::is_same_v<Stream, PlainStream>) {
        co_return co_await ResponseWriter::respond_file(std::move(head), fd, offset, length);
    } else {
        // The head and the file in one go: a body of exactly the announced
        // length. Anything else takes the parts in turn.
        auto announced = head.headers.get("content-length");
        // An unparsable length compares unequal to `length` and so also takes the path in parts.
        bool together = length > 0 && method_ != "HEAD" && !status_without_body(head.status) && announced &&
                        parse_length(*announced) == length;
        if (!together) co_return co_await ResponseWriter::respond_file(std::move(head), fd, offset, length);
        auto text = prepare_head(head);
        if (!text) co_return fail(std::move(text.error()));
        head_sent_ = true;
        // This path bypasses admit_body, so the count is set here; end_body would otherwise find
        // the body too short.
        written_ = length;
        auto sent = co_await send_file_range(stream_.socket(), fd, offset, length, *text);
        if (!sent) {
            broken_ = true;
            co_return sent;
        }
        co_return co_await end_body(nullptr);
    }
}

template <class Stream>
Task<VoidResult> Http1Writer<Stream>::end_body(const HeaderMap* trailers) {
    if (!head_sent_) co_return usage_error("response ended before its head");
    if (finished_) co_return usage_error("response already ended");
    if (broken_) co_return fail(ErrorKind::BrokenPipe, "the response can no longer be written");
    // Set ahead of the checks below: even an end that fails is final, and a second call is
    // refused.
    finished_ = true;
    bool has_trailers = trailers && !trailers->empty();
    if (chunked_) {
        // The zero-size chunk ends the data, trailer fields may follow, and an empty line closes
        // the message. Without trailers the wire form is "0\r\n\r\n".
        std::string last = "0\r\n";
        if (has_trailers) {
            if (auto appended = append_fields(last, *trailers); !appended) {
                broken_ = true;
                co_return appended;
            }
        }
        last += "\r\n";
        co_return co_await write_out(last);
    }
    if (declared_length_ && !no_body_ && written_ != *declared_length_) {
        // The peer waits for bytes that never come: only closing tells it.
        broken_ = true;
        co_return usage_error("response body shorter than its Content-Length");
    }
    if (!declared_length_ && !no_body_) keep_alive_ = false;
    // The body itself is complete here, so the call fails but broken_ stays false. Without a body,
    // trailers are dropped silently.
    if (has_trailers && !no_body_)
        co_return usage_error("trailers need a response without Content-Length");
    co_return VoidResult();
}

template <class Stream>
Task<VoidResult> Http1Writer<Stream>::finish() {
    co_return co_await end_body(nullptr);
}

template <class Stream>
Task<VoidResult> Http1Writer<Stream>::finish(HeaderMap trailers) {
    co_return co_await end_body(&trailers);
}

template <class Stream>
Task<VoidResult> Http1Writer<Stream>::respond(ResponseHead head, Bytes body) {
    // A HEAD response announces the length of the body it leaves out.
    if (!status_without_body(head.status) && !head.headers.contains("content-length"))
        head.headers.set("Content-Length", std::to_string(body.size()));
    auto text = prepare_head(head);
    if (!text) co_return fail(std::move(text.error()));
    // Cleared only after its size went into the head: a HEAD request for 500 bytes gets
    // "Content-Length: 500" and no body.
    if (no_body_) body.clear();
    // Checked before anything is sent or marked as sent, so the handler can still answer with
    // another response.
    if (declared_length_ && !no_body_ && body.size() != *declared_length_)
        co_return usage_error("response body does not match its Content-Length");
    head_sent_ = true;
    finished_ = true;
    written_ = body.size();
    // Head and body go out in one gathered write, so a small response can take a single system
    // call on a plain stream.
    co_return co_await write_out(*text, body);
}

// The empty body makes the other overload announce a length of 0, except for 204 and 304, which
// get no length field.
template <class Stream>
Task<VoidResult> Http1Writer<Stream>::respond(std::uint16_t status) {
    ResponseHead head;
    head.status = status;
    co_return co_await respond(std::move(head), Bytes());
}

// The member bodies are visible only in this source file, so both stream types are instantiated
// here to match the header's extern declarations.
template class Http1Writer<PlainStream>;
template class Http1Writer<TlsStream>;

}  // namespace cloudapi::net
