// The layers every API request passes, outermost first: the access check
// (a refusal is answered at once, as a plain trailers-only gRPC response),
// the API's CORS policy, then `api` (the gRPC-web translation and the
// router).
#pragma once

#include "net/http_message.hpp"

namespace cloudapi::grpc_server::access {

net::Handler access_stack(net::Handler api);

}  // namespace cloudapi::grpc_server::access
