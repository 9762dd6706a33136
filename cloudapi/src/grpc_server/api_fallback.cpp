/*
 * Tells a gRPC client that the method is unknown through grpc-status, because such a client takes
 * the call's outcome from there, not from the HTTP code.
 */
#include "grpc_server/api_fallback.hpp"

#include <utility>

namespace cloudapi::grpc_server {

using kit::Task;

Task<void> answer_unimplemented_method(net::Request& request, net::ResponseWriter& writer) {
    net::ResponseHead head;
    head.status = 200;
    head.headers.add("grpc-status", "12");
    head.headers.add("content-type", "application/grpc");
    net::Bytes empty;
    co_await writer.respond(std::move(head), std::move(empty));
}

}  // namespace cloudapi::grpc_server
