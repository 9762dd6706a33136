// Length-prefixed messages, the body format of gRPC calls: a flag byte (0:
// not compressed, 1: compressed), the message length as 4 big-endian bytes,
// then the message. This service offers no compression, so only flag 0 is
// accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "grpc_server/status.hpp"
#include "net/http_message.hpp"
#include "kit/task.hpp"

namespace cloudapi::grpc_server {

using kit::Task;

// The largest request message accepted: 4 MiB.
inline constexpr std::size_t kRequestMessageLimit = 4 * 1024 * 1024;

// One message in its frame. A message that the 4-byte length cannot carry
// fails with ResourceExhausted.
std::expected<net::Bytes, Status> frame_message(std::string_view message);

// The end of a request's messages.
struct EndOfMessages {};

// A message's bytes, the end of the body, or the status that ends the call.
using FrameItem = std::variant<net::Bytes, EndOfMessages, Status>;

// Takes messages out of a request body as they are asked for; the body is
// read only as far as the next message needs. After a status or the end,
// the reader gives nothing more.
class FrameReader {
public:
    explicit FrameReader(net::Request& request, std::size_t limit = kRequestMessageLimit);

    Task<FrameItem> next();

private:
    // A whole frame or a status from the bytes buffered so far; nothing
    // when more bytes are needed.
    std::optional<FrameItem> take_buffered();

    net::Request& request_;
    std::size_t limit_;
    net::Bytes buffer_;
    std::size_t start_ = 0;
    // The length of the message whose header has been read.
    std::optional<std::size_t> pending_;
    bool done_ = false;
};

}  // namespace cloudapi::grpc_server
