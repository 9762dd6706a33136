// The route table of the web front served in process, for the targets that
// drive it from a client's bytes: a temporary data folder with a fixed
// device token, a web root and a log file, and a local-folder account at
// "/local" over a small tree. Before each input the tree, the WebDAV locks
// and the failure paces are put back as they were, so that an input behaves
// the same whatever ran before it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz/support/connection_harness.hpp"

namespace tavrin::fuzz {

// The device token of the harness's data folder: the API's bearer token
// and the WebDAV share's Basic password.
inline constexpr const char* kRouteDeviceToken = "fuzz-device-token-5b1d2c";

// The input's first byte chooses the client: even, a loopback peer; odd,
// a peer elsewhere on the network. The rest is what the client sends (for
// HTTP/2, what follows the connection preface).
void serve_routes(const std::uint8_t* data, std::size_t size, Protocol protocol);

}  // namespace tavrin::fuzz
