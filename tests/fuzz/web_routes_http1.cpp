// The web front's route table behind an HTTP/1.1 connection: the API with
// its access check, the WebDAV share over a local-folder account, the file
// streams, the log files and the static files of the web root, each with
// the credentials, conditions and WebDAV headers a client may send. The
// first byte chooses a loopback peer or one elsewhere on the network; the
// rest is everything the client sends on one plain connection.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/route_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tavrin::fuzz::serve_routes(data, size, tavrin::fuzz::Protocol::Http1);
    return 0;
}
