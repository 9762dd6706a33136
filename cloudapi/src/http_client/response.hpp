// A reply: status, reason phrase, every header field, and the body, which
// arrives while it is read. Statuses 4xx and 5xx are replies like any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"
#include "http_client/headers.hpp"
#include "kit/channel.hpp"
#include "kit/piece_buffer.hpp"
#include "kit/task.hpp"

namespace cloudapi::http_client {

using kit::ChannelReceiver;
using kit::PieceBuffer;
using kit::Result;
using kit::Task;

class Transfer;

// The body stream of one reply. Pieces come in the order received; the
// transfer pauses while the consumer is behind, so a body is never held
// whole. Dropping the body before its end aborts the transfer.
class ResponseBody {
public:
    ResponseBody() = default;
    ResponseBody(std::shared_ptr<Transfer> transfer, ChannelReceiver<PieceBuffer> receiver);
    ResponseBody(ResponseBody&&) noexcept = default;
    ResponseBody& operator=(ResponseBody&& other) noexcept;
    ~ResponseBody();

    // The next piece, std::nullopt at the end, or the failure that cut the
    // body short (HttpClientError, or the error of a request body producer).
    Task<Result<std::optional<PieceBuffer>>> next();
    // The same as a view into a buffer that is reused for a later piece:
    // valid until the next call. Long bodies read this way cost no
    // allocation per piece.
    Task<Result<std::optional<std::string_view>>> next_view();
    // Hands back the buffer of a piece taken with next() that the caller
    // is done with, for a later piece.
    void give_back(PieceBuffer spent) { current_ = std::move(spent); }

private:
    Task<Result<std::optional<PieceBuffer>>> receive();
    void abandon();

    std::shared_ptr<Transfer> transfer_;
    std::optional<ChannelReceiver<PieceBuffer>> receiver_;
    // The buffer behind the last view.
    PieceBuffer current_;
    bool finished_ = false;
};

class Response {
public:
    Response(std::uint16_t status, std::string reason, HeaderMap headers, std::string url,
             ResponseBody body);

    std::uint16_t status() const { return status_; }
    // As the server sent it; the standard phrase when it sent none.
    const std::string& reason() const { return reason_; }
    const HeaderMap& headers() const { return headers_; }
    // The URL that gave this reply (the last one when redirects were followed).
    const std::string& url() const { return url_; }
    bool is_success() const { return status_ >= 200 && status_ <= 299; }

    std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }
    std::optional<std::string_view> etag() const { return headers_.get("ETag"); }
    std::optional<std::uint64_t> content_length() const;

    ResponseBody& body() { return body_; }
    // The next piece of the body (see ResponseBody::next and next_view).
    Task<Result<std::optional<PieceBuffer>>> next_chunk() { return body_.next(); }
    Task<Result<std::optional<std::string_view>>> next_view() { return body_.next_view(); }
    void give_back(PieceBuffer spent) { body_.give_back(std::move(spent)); }
    // The most a body read into memory may hold when the caller sets no
    // bound of its own.
    static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
    // The rest of the body. A body longer than `limit` bytes fails with
    // TooLarge as soon as it passes the limit, and the transfer stops: a
    // server never makes us hold more than the caller allows.
    Task<Result<std::string>> bytes(std::size_t limit = kNoLimit);
    // The rest of the body decoded as text by the charset of the
    // Content-Type (UTF-8 by default, undecodable bytes replaced); `limit`
    // bounds the bytes received, as for bytes().
    Task<Result<std::string>> text(std::size_t limit = kNoLimit);

private:
    std::uint16_t status_;
    std::string reason_;
    HeaderMap headers_;
    std::string url_;
    ResponseBody body_;
};

}  // namespace cloudapi::http_client
