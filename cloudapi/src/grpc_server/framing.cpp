/*
 * Writes and reads length-prefixed messages. The reader gathers body chunks in one buffer, where
 * start_ marks the first byte not yet used and pending_ remembers a header already taken while its
 * message is still arriving. next() tries the buffer first and reads another chunk only when no
 * whole frame is there, so several messages in one chunk come out without further reads.
 */
#include "grpc_server/framing.hpp"

#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace cloudapi::grpc_server {

using kit::Task;

namespace {

constexpr std::size_t kHeaderSize = 5;
constexpr std::size_t kInitialCapacity = 8192;

Status internal(std::string text) {
    return Status{StatusCode::Internal, std::move(text), {}};
}

}  // namespace

std::expected<net::Bytes, Status> frame_message(std::string_view message) {
    if (message.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(
            Status{StatusCode::ResourceExhausted,
                   fmt::format("Cannot return body with more than 4GB of data but got {} bytes",
                               message.size()),
                   {}});
    }
    const auto length = static_cast<std::uint32_t>(message.size());
    net::Bytes frame;
    frame.reserve(kHeaderSize + message.size());
    frame += '\0';
    // Each cast keeps the low eight bits, so the length goes out highest byte first: 258 becomes
    // 00 00 01 02.
    frame += static_cast<char>(length >> 24);
    frame += static_cast<char>(length >> 16);
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length);
    frame += message;
    return frame;
}

FrameReader::FrameReader(net::Request& request, std::size_t limit)
    : request_(request), limit_(limit) {
    buffer_.reserve(kInitialCapacity);
}

// Works in two steps, header then message, and may return between them; pending_ keeps the second
// call from reading message bytes as a header.
std::optional<FrameItem> FrameReader::take_buffered() {
    const std::size_t available = buffer_.size() - start_;
    if (!pending_) {
        if (available < kHeaderSize) {
            return std::nullopt;
        }
        const auto* header = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
        if (header[0] == 1) {
            return internal(
                "protocol error: received message with compressed-flag but no grpc-encoding "
                "was specified");
        }
        if (header[0] > 1) {
            return internal(fmt::format(
                "protocol error: received message with invalid compression flag: {} (valid "
                "flags are 0 and 1), while sending request",
                header[0]));
        }
        const std::size_t length = (std::size_t{header[1]} << 24) | (std::size_t{header[2]} << 16) |
                                   (std::size_t{header[3]} << 8) | std::size_t{header[4]};
        // Tested before the reserve below, so a header that announces too much never makes the
        // buffer grow to that length.
        if (length > limit_) {
            return Status{StatusCode::OutOfRange,
                          fmt::format("Error, decoded message length too large: found {} bytes, "
                                      "the limit is: {} bytes",
                                      length, limit_),
                          {}};
        }
        start_ += kHeaderSize;
        // A length of zero still gives pending_ a value, so an empty message comes out as empty
        // Bytes and not as a need for more data.
        pending_ = length;
        buffer_.reserve(start_ + length);
    }
    if (buffer_.size() - start_ < *pending_) {
        return std::nullopt;
    }
    net::Bytes message = buffer_.substr(start_, *pending_);
    start_ += *pending_;
    pending_.reset();
    return FrameItem(std::move(message));
}

Task<FrameItem> FrameReader::next() {
    if (done_) {
        co_return EndOfMessages{};
    }
    for (;;) {
        std::optional<FrameItem> item = take_buffered();
        if (item) {
            // A status ends the reader as well, since the bytes after a bad header have no known
            // frame boundary.
            done_ = !std::holds_alternative<net::Bytes>(*item);
            co_return std::move(*item);
        }
        auto chunk = co_await request_.read_chunk();
        // A read that fails because the request was cancelled is treated below as the end of the
        // body; other failures answer Internal with their own text.
        if (!chunk && !request_.is_cancelled()) {
            done_ = true;
            co_return internal(chunk.error().display());
        }
        if (!chunk || !*chunk) {
            done_ = true;
            // Leftover bytes are a partial header; a set pending_ means a message was cut short,
            // even if none of its bytes arrived.
            if (start_ < buffer_.size() || pending_) {
                co_return internal("Unexpected EOF decoding stream.");
            }
            co_return EndOfMessages{};
        }
        // Used bytes are dropped only here, once per read, and start_ must return to zero with
        // them.
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        buffer_ += **chunk;
    }
}

}  // namespace cloudapi::grpc_server
