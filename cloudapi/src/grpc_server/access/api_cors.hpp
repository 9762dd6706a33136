// The API's own CORS policy, inside the access check: the request's Origin
// is echoed back, the gRPC-web request headers are allowed and the gRPC
// status headers exposed; an OPTIONS request is answered here as a
// preflight (max age one day). No methods and no credentials are announced.
#pragma once

#include "net/http_message.hpp"

namespace cloudapi::grpc_server::access {

net::Handler api_cors(net::Handler inner);

}  // namespace cloudapi::grpc_server::access
