// One server connection fed with a client's bytes: the harness of the
// HTTP/1.1 and HTTP/2 targets. The bytes go through a real socket pair, so
// the session reads them in whatever pieces the kernel hands over, exactly
// as it reads a TCP connection; the peer then half-closes and reads every
// answer until the server closes its end.
#pragma once

#include <string_view>

namespace tavrin::fuzz {

enum class Protocol { Http1, Http2 };

// Serves `client_bytes` with reading_handler(). For Http2 the bytes are
// what follows the connection preface, which the listener has already
// read when it hands the connection over.
void serve_connection(std::string_view client_bytes, Protocol protocol);

}  // namespace tavrin::fuzz
