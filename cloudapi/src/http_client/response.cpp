/*
 * Reads a reply body piece by piece from the channel a Transfer fills, and collects it into a
 * string on request. Each read goes through receive(), which returns spent buffers to the transfer
 * and, once the channel closes, asks it whether the body ended or broke. A body given up before
 * that point aborts its transfer, so letting go of a ResponseBody is how a reader stops a
 * download.
 */
#include "http_client/response.hpp"

#include <charconv>

#include <fmt/format.h>

#include "http_client/text_decode.hpp"
#include "http_client/transfer.hpp"

namespace cloudapi::http_client {

using kit::ChannelReceiver;
using kit::ErrorKind;
using kit::PieceBuffer;
using kit::Result;
using kit::Task;
using kit::fail;

ResponseBody::ResponseBody(std::shared_ptr<Transfer> transfer, ChannelReceiver<PieceBuffer> receiver)
    : transfer_(std::move(transfer)), receiver_(std::move(receiver)) {}

ResponseBody& ResponseBody::operator=(ResponseBody&& other) noexcept {
    if (this != &other) {
        abandon();
        transfer_ = std::move(other.transfer_);
        receiver_ = std::move(other.receiver_);
        finished_ = other.finished_;
    }
    return *this;
}

ResponseBody::~ResponseBody() { abandon(); }

void ResponseBody::abandon() {
    // A moved-from or default body has no transfer, so only the present owner aborts.
    if (transfer_ && !finished_) transfer_->abort();
    transfer_.reset();
    receiver_.reset();
}

Task<Result<std::optional<PieceBuffer>>> ResponseBody::receive() {
    if (!receiver_ || finished_) co_return std::optional<PieceBuffer>();
    std::optional<PieceBuffer> piece = co_await receiver_->receive();
    // after_receive runs for every piece taken, even when current_ is empty, since it also lowers
    // the transfer's unread count and resumes a transfer paused for lack of room.
    if (piece) {
        // The buffer of the previous view goes back for a later piece.
        transfer_->after_receive(std::move(current_));
        current_ = PieceBuffer();
        co_return std::move(piece);
    }
    // Set before the error check, so a failure is given once and later calls report a plain end.
    finished_ = true;
    if (auto error = transfer_->body_error()) co_return fail(std::move(*error));
    co_return std::optional<PieceBuffer>();
}

Task<Result<std::optional<PieceBuffer>>> ResponseBody::next() { return receive(); }

Task<Result<std::optional<std::string_view>>> ResponseBody::next_view() {
    auto piece = co_await receive();
    if (!piece) co_return fail(std::move(piece.error()));
    if (!*piece) co_return std::optional<std::string_view>();
    current_ = std::move(**piece);
    co_return std::optional<std::string_view>(current_);
}

Response::Response(std::uint16_t status, std::string reason, HeaderMap headers, std::string url,
                   ResponseBody body)
    : status_(status),
      reason_(std::move(reason)),
      headers_(std::move(headers)),
      url_(std::move(url)),
      body_(std::move(body)) {}

// Accepts only a value that is digits to its last character: "1024" gives 1024, while "12, 12", an
// empty value or one too big for 64 bits gives none.
std::optional<std::uint64_t> Response::content_length() const {
    auto value = headers_.get("Content-Length");
    if (!value) return std::nullopt;
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return length;
}

Task<Result<std::string>> Response::bytes(std::size_t limit) {
    std::string all;
    for (;;) {
        auto piece = co_await body_.next_view();
        if (!piece) co_return fail(std::move(piece.error()));
        if (!*piece) co_return all;
        // Written as a subtraction, which cannot wrap because all.size() never passes limit; a sum
        // could overflow near kNoLimit. With limit 10 and 8 bytes held, a piece of 2 fits and one
        // of 3 fails.
        if ((*piece)->size() > limit - all.size()) {
            // Dropping the body stops the transfer.
            body_ = ResponseBody();
            co_return fail(ErrorKind::TooLarge, fmt::format("the reply body is larger than {} bytes", limit));
        }
        all.append(**piece);
    }
}

Task<Result<std::string>> Response::text(std::size_t limit) {
    auto all = co_await bytes(limit);
    if (!all) co_return fail(std::move(all.error()));
    // The result may exceed limit, as one undecodable byte grows to the three of U+FFFD.
    co_return decode_body_text(std::move(*all), header("Content-Type"));
}

}  // namespace cloudapi::http_client
