/*
 * Puts a check of the start-up status in front of a handler: until it reports ready the request is
 * answered here, afterwards it goes on to the inner handler unchanged. Both overloads work alike,
 * moving the handler into shared storage once and starting a coroutine per request that holds a
 * share of it.
 */
#include "web/start_up_gate.hpp"

#include <memory>

#include "kit/globalvars.hpp"

namespace cloudapi::web {

namespace {

Task<bool> refused_while_starting(net::ResponseWriter& writer) {
    // Read anew for each request, so the gate opens without the routes being built again.
    if (kit::get_startup_status().ready) co_return false;
    net::ResponseHead head;
    head.status = 503;
    head.headers.set("retry-after", "1");
    net::Bytes empty;
    co_await writer.respond(std::move(head), std::move(empty));
    co_return true;
}

// Plain functions, not capturing lambda coroutines: the handler is held by
// the frame itself.
Task<void> gated_route(std::shared_ptr<const RouteHandler> inner, net::Request& request,
                       net::ResponseWriter& writer, const PathParams& params) {
    const bool refused = co_await refused_while_starting(writer);
    // The 503 has already been sent here; going on would answer the same request twice.
    if (refused) co_return;
    co_await (*inner)(request, writer, params);
}

Task<void> gated(std::shared_ptr<const net::Handler> inner, net::Request& request, net::ResponseWriter& writer) {
    const bool refused = co_await refused_while_starting(writer);
    if (refused) co_return;
    co_await (*inner)(request, writer);
}

}  // namespace

RouteHandler once_started(RouteHandler inner) {
    auto shared = std::make_shared<const RouteHandler>(std::move(inner));
    return [shared](net::Request& request, net::ResponseWriter& writer, const PathParams& params) {
        return gated_route(shared, request, writer, params);
    };
}

net::Handler once_started(net::Handler inner) {
    auto shared = std::make_shared<const net::Handler>(std::move(inner));
    return [shared](net::Request& request, net::ResponseWriter& writer) { return gated(shared, request, writer); };
}

}  // namespace cloudapi::web
