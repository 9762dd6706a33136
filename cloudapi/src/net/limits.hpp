// Per-connection limits of the HTTP server. Request bodies have no limit
// here: a handler that does not stream asks for one (Request::read_all).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace cloudapi::net {

struct Limits {
    // Request head: total size of the header block (HTTP/1.1: request line
    // and fields; HTTP/2: decoded fields) and number of fields. Beyond
    // either the request is answered 431.
    std::size_t max_header_bytes = 64 * 1024;
    std::size_t max_header_count = 128;
    // HTTP/2 streams open at once on one connection.
    std::uint32_t max_concurrent_streams = 128;
    // HTTP/2 receive windows: how much of a request body may wait unread per
    // stream, and per connection over all its streams.
    std::uint32_t stream_window = 1024 * 1024;
    std::uint32_t connection_window = 16 * 1024 * 1024;
    // Response bytes a handler may have queued on an HTTP/2 stream before
    // its writes wait for the peer.
    std::size_t stream_send_buffer = 256 * 1024;
    // First bytes and TLS handshake of a new connection.
    std::chrono::milliseconds handshake_timeout = std::chrono::seconds(30);
    // An HTTP/1.1 connection waiting for (the head of) its next request.
    // An open request or stream has no time-out: push streams never end.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
};

}  // namespace cloudapi::net
