// The API's entry point on the web front. gRPC-web requests
// ("application/grpc-web[+proto]", binary, and
// "application/grpc-web-text[+proto]", base64) are turned into gRPC calls:
// the body is decoded on the way in, and on the way out the reply keeps
// its frames while the trailers become a last frame flagged 0x80; a
// trailers-only answer keeps its status in the head, with no body. A gRPC-web
// request must be a POST (else 405); any other HTTP/1 request gets 400,
// since plain gRPC needs HTTP/2.
#pragma once

#include <memory>

#include "grpc_server/service.hpp"
#include "net/http_message.hpp"

namespace cloudapi::grpc_server {

net::Handler api_handler(std::shared_ptr<const Service> service);

}  // namespace cloudapi::grpc_server
