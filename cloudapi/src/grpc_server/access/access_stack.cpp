/*
 * Puts the access check in front of the API handler. A request first runs through
 * check_api_access; only when that returns no status does it reach the CORS layer and the handler
 * within.
 */
#include "grpc_server/access/access_stack.hpp"

#include <memory>
#include <utility>

#include "grpc_server/access/access_check.hpp"
#include "grpc_server/access/api_cors.hpp"
#include "grpc_server/access/token_store.hpp"

namespace cloudapi::grpc_server::access {

using kit::Task;

namespace {

// The shared pointer is taken by value so that the coroutine keeps the handler alive while
// suspended. The request and the writer are references and must outlive the task. A refusal goes
// straight to the outer writer, without the headers api_cors adds.
Task<void> checked(std::shared_ptr<const net::Handler> inner, net::Request& request,
                   net::ResponseWriter& writer) {
    if (auto refused = co_await check_api_access(request)) {
        net::ResponseHead head = trailers_only_head(*refused);
        net::Bytes empty;
        co_await writer.respond(std::move(head), std::move(empty));
        co_return;
    }
    co_await (*inner)(request, writer);
}

}  // namespace

net::Handler access_stack(net::Handler api) {
    // Built now, so that "device_token.txt" exists once the API listens.
    (void)token_store();
    auto inner = std::make_shared<const net::Handler>(api_cors(std::move(api)));
    return [inner](net::Request& request, net::ResponseWriter& writer) {
        return checked(inner, request, writer);
    };
}

}  // namespace cloudapi::grpc_server::access
