// One server connection fed with a client's bytes: the harness of the
// HTTP/1.1 and HTTP/2 targets. The bytes go through a real socket pair, so
// the session reads them in whatever pieces the kernel hands over, exactly
// as it reads a TCP connection; the peer then reads every answer until the
// server closes its end.
#pragma once

#include <string_view>

#include "net/connection.hpp"
#include "net/http_message.hpp"

namespace tavrin::fuzz {

enum class Protocol { Http1, Http2 };

// Serves `client_bytes` with reading_handler() to a client that half-closes
// once it has sent them. For Http2 the bytes are
// what follows the connection preface, which the listener has already
// read when it hands the connection over.
void serve_connection(std::string_view client_bytes, Protocol protocol);

// `client_bytes` served with `handler` to a client that keeps its end open
// until the server has been quiet for a tenth of a second (the session
// closes an idle connection at once), the connection seen as `info`
// describes it (the client's address is what the routes' access checks
// look at). It runs on a worker of the main runtime, as the listener's
// connections do, so that the handlers' own tasks run beside it as they do
// in the service.
void serve_connection_kept_open(std::string_view client_bytes, Protocol protocol,
                                const cloudapi::net::Handler& handler, const cloudapi::net::ConnectionInfo& info);

}  // namespace tavrin::fuzz
