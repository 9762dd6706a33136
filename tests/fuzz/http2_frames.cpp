// The HTTP/2 session: the input is the raw frames a client sends after the
// connection preface (SETTINGS, HEADERS with HPACK blocks, DATA, window
// updates, resets, ...), read by the nghttp2 server session with our
// callbacks, whose streams run a handler that reads each request body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support/connection_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tavrin::fuzz::serve_connection(std::string_view(reinterpret_cast<const char*>(data), size),
                                   tavrin::fuzz::Protocol::Http2);
    return 0;
}
