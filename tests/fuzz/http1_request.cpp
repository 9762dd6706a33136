// The HTTP/1.1 request reader: the input is everything a client sends on
// one plain connection (request heads, bodies in any framing, pipelined
// requests, garbage), served by the session the listener starts for a
// connection without the HTTP/2 preface.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support/connection_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tavrin::fuzz::serve_connection(std::string_view(reinterpret_cast<const char*>(data), size),
                                   tavrin::fuzz::Protocol::Http1);
    return 0;
}
