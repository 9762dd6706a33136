/*
 * Wraps a route handler so that OPTIONS requests are answered here and other requests run the
 * inner handler behind a writer that rewrites the response head. The wrapped handler is shared by
 * the requests that pass through it.
 */
#include "web/cors.hpp"

#include <memory>
#include <utility>

#include "net/forwarding_writer.hpp"

namespace cloudapi::web {

using kit::Task;
using net::ForwardingWriter;

namespace {

constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

class CorsWriter : public ForwardingWriter {
public:
    using ForwardingWriter::ForwardingWriter;

protected:
    // Runs on the head the inner handler made, so these values are set last and win over its own.
    void adjust_head(net::ResponseHead& head) override {
        head.headers.set("access-control-allow-origin", "*");
        head.headers.set("vary", kVary);
        head.headers.set("access-control-expose-headers", "*");
    }
};

Task<void> answer_preflight(net::ResponseWriter& writer) {
    net::ResponseHead head;
    head.status = 200;
    head.headers.set("access-control-allow-origin", "*");
    head.headers.set("vary", kVary);
    head.headers.set("access-control-allow-methods", "*");
    head.headers.set("access-control-allow-headers", "*");
    net::Bytes empty;
    co_await writer.respond(std::move(head), std::move(empty));
}

// The coroutine owns a share of inner, but request, writer and params are references that must
// stay alive until the task ends.
Task<void> with_cors(std::shared_ptr<const RouteHandler> inner, net::Request& request,
                     net::ResponseWriter& writer, const PathParams& params) {
    if (request.method() == "OPTIONS") {
        co_await answer_preflight(writer);
        co_return;
    }
    // The wrapper lives in this coroutine's frame, so the inner handler may use it only until the
    // await below finishes.
    CorsWriter cors_writer(writer);
    co_await (*inner)(request, cors_writer, params);
}

}  // namespace

RouteHandler permissive_cors(RouteHandler inner) {
    auto shared = std::make_shared<const RouteHandler>(std::move(inner));
    return [shared](net::Request& request, net::ResponseWriter& writer, const PathParams& params) {
        return with_cors(shared, request, writer, params);
    };
}

}  // namespace cloudapi::web
