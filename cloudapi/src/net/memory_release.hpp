// Hands memory freed by a connection that held much of it back to the
// system. glibc keeps freed chunks in the arena of the thread that used them
// for that thread's next allocations; after a burst of queued response bytes
// (many HTTP/2 streams filling their send buffers) that memory would stay
// in the process's RSS long after the connection closed.
#pragma once

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

namespace cloudapi::net {

// Bytes a connection must have held at once for its end to trim the heap.
inline constexpr std::size_t kTrimAfterHeldBytes = 1024 * 1024;

// malloc_trim, at most once a second across the process (it walks every
// arena, and a busy server ends connections all the time): a call within a
// second of the last trim has one more trim run on `executor` when the
// second is over, so that the last of a burst of connections is trimmed
// too.
void release_freed_memory(const boost::asio::any_io_executor& executor);

}  // namespace cloudapi::net
