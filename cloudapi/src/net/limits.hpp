// Per-connection limits of the HTTP server. Request bodies have no limit
// here: a handler that does not stream asks for one (Request::read_all).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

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
    // its writes wait for the peer, and on all streams of one connection
    // together: a peer that opens many streams and reads none of them
    // (a zero window) pins at most this much of the server's memory.
    std::size_t stream_send_buffer = 256 * 1024;
    std::size_t connection_send_buffer = 4 * 1024 * 1024;
    // First bytes and TLS handshake of a new connection.
    std::chrono::milliseconds handshake_timeout = std::chrono::seconds(30);
    // HTTP/1.1: the whole head of a request, from its first byte.
    std::chrono::milliseconds header_timeout = std::chrono::seconds(60);
    // HTTP/1.1: a handler waiting for request body bytes that do not come.
    std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
    // HTTP/1.1: a request body that arrives, over the time its handler
    // waited for it, more slowly on average than body_min_rate bytes a
    // second once body_grace has passed is cut off, however short each gap.
    std::chrono::milliseconds body_grace = std::chrono::seconds(10);
    std::size_t body_min_rate = 1024;
    // An HTTP/1.1 connection waiting for the first byte of its next request.
    // A response being written has no time-out: push streams never end.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(75);
    // An HTTP/2 connection without an open stream (after its preface, or
    // after its last stream closed). A connection with an open stream is
    // never idle, however quiet the stream.
    std::chrono::milliseconds http2_idle_timeout = std::chrono::seconds(75);
    // Connections open at once on one listener; 0 derives the cap from the
    // process's descriptor limit (connection_cap). When it is reached the
    // connection idle the longest is closed for the new one; with none idle
    // the new one is refused.
    std::size_t max_connections = 0;
    // Connections open at once from one client address (IPv6: one /64);
    // 0 derives it from the cap (connection_cap_per_address). When it is
    // reached the address's own connection idle the longest is closed for
    // the new one; with none idle the new one is refused.
    std::size_t max_connections_per_address = 0;
};

// The memory one connection is allowed for the cap: the 4 MiB a peer
// that reads nothing can make an HTTP/2 connection queue, 16 KiB a stream
// for its 128 streams, and the sessions' own buffers, with room to spare
// (a connection that reads none of 128 file streams holds 6-8 MB).
inline constexpr std::uint64_t kConnectionMemoryBudget = 8 * 1024 * 1024;

// The connection cap `limits` gives: max_connections, or for 0 the lower
// of a quarter of the soft RLIMIT_NOFILE (every connection may hold a
// second descriptor for a file it sends, and a process has several
// listeners and other files) and what the memory the process may use
// (kit::usable_memory_bytes) holds at kConnectionMemoryBudget each; at
// least 16.
std::size_t connection_cap(const Limits& limits);

// The derived cap for an open-file limit and usable memory in bytes (none:
// unlimited or unknown); SIZE_MAX when both are none.
std::size_t connection_cap_for(std::optional<std::uint64_t> open_files, std::optional<std::uint64_t> memory_bytes);

// The per-address cap `limits` gives: max_connections_per_address, or for
// 0 a quarter of the connection cap, but at least 128 (or the whole cap
// when it is smaller): local clients all come from 127.0.0.1, and a
// benchmark or a WebDAV mount opens dozens of connections.
std::size_t connection_cap_per_address(const Limits& limits);

// The defaults above with the TAVRIN_HTTP_* tunables of the environment
// applied (see the README); a time-out or size of 0 keeps the default.
Limits limits_from_environment();

}  // namespace cloudapi::net
