// A minimal handler for the server tests: a few fixed paths, each showing
// one behaviour of the engine.
#pragma once

#include "net/http_message.hpp"

namespace cloudapi::net::testing {

using cloudapi::kit::Task;

// /hello        200 "hello" (text/plain), X-Protocol: the request's version
// /echo         streams the request body back; trailer x-echo-bytes
// /info         the request as lines "name: value" (method, target, path,
//               query, authority, version, tls, x-test values, body size,
//               trailer x-check)
// /trailers     gRPC-like: body "payload", trailers grpc-status and grpc-message
// /trailers-only  one HEADERS frame on HTTP/2: status 200 with grpc-status 12
// /limited      read_all(1000): 413 when larger, else 200 with the size
// /no-response  returns without answering
// /throw        throws before answering
// /cut          sends 10 bytes of a chunked body, then throws
// anything else 404
Task<void> test_routes(Request& request, ResponseWriter& writer);

}  // namespace cloudapi::net::testing
