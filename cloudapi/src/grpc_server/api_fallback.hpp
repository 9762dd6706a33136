// The answer of the API route to a path that names no method of the service.
#pragma once

#include "net/http_message.hpp"
#include "kit/task.hpp"

namespace cloudapi::grpc_server {

using kit::Task;

// HTTP 200 with "grpc-status" "12" (unimplemented), then "content-type"
// "application/grpc", and an empty body: a gRPC trailers-only response. The
// request body is left unread.
Task<void> answer_unimplemented_method(net::Request& request, net::ResponseWriter& writer);

}  // namespace cloudapi::grpc_server
