// The web front's route table behind an HTTP/2 connection (prior
// knowledge, as over plain TCP): the same routes as web_routes_http1,
// reached through HPACK-coded heads and DATA frames. The first byte chooses
// a loopback peer or one elsewhere on the network; the rest is the frames
// the client sends after the connection preface.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/route_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tavrin::fuzz::serve_routes(data, size, tavrin::fuzz::Protocol::Http2);
    return 0;
}
