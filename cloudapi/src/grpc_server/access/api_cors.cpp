/*
 * Adds the CORS headers to the API's responses. An OPTIONS request is answered here and never
 * reaches the inner handler; any other request is passed on with an ApiCorsWriter in place of the
 * caller's writer, which amends the response head. Both ways share set_origin for the origin and
 * vary headers.
 */
#include "grpc_server/access/api_cors.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "net/forwarding_writer.hpp"

namespace cloudapi::grpc_server::access {

using kit::Task;

namespace {

constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr const char* kAllowHeaders = "x-grpc-web,content-type,x-user-agent,grpc-timeout";
constexpr const char* kExposeHeaders = "grpc-status,grpc-message,grpc-status-details-bin";
constexpr const char* kMaxAge = "86400";

// Without an Origin in the request no allow-origin header is set, but vary is set regardless: the
// response depends on the request's origin, and a shared cache must not give one origin's copy to
// another.
void set_origin(net::HeaderMap& headers, const std::optional<std::string>& origin) {
    if (origin) {
        headers.set("access-control-allow-origin", *origin);
    }
    headers.set("vary", kVary);
}

// Holds its own copy of the origin, since the head is adjusted only when the inner handler
// responds.
class ApiCorsWriter : public net::ForwardingWriter {
public:
    ApiCorsWriter(net::ResponseWriter& inner, std::optional<std::string> origin)
        : ForwardingWriter(inner), origin_(std::move(origin)) {}

protected:
    void adjust_head(net::ResponseHead& head) override {
        set_origin(head.headers, origin_);
        head.headers.set("access-control-expose-headers", kExposeHeaders);
    }

private:
    std::optional<std::string> origin_;
};

Task<void> with_api_cors(std::shared_ptr<const net::Handler> inner, net::Request& request,
                         net::ResponseWriter& writer) {
    std::optional<std::string> origin;
    if (auto value = request.headers().get("origin")) {
        origin.emplace(*value);
    }
    if (request.method() == "OPTIONS") {
        net::ResponseHead head;
        head.status = 200;
        set_origin(head.headers, origin);
        head.headers.set("access-control-allow-headers", kAllowHeaders);
        head.headers.set("access-control-max-age", kMaxAge);
        net::Bytes empty;
        co_await writer.respond(std::move(head), std::move(empty));
        co_return;
    }
    // The writer lives in this coroutine's frame, so the inner handler may use it only until its
    // task has finished, which the await below ensures.
    ApiCorsWriter cors_writer(writer, std::move(origin));
    co_await (*inner)(request, cors_writer);
}

}  // namespace

// The handler is shared because each request's coroutine holds its own reference to it while it
// runs.
net::Handler api_cors(net::Handler inner) {
    auto shared = std::make_shared<const net::Handler>(std::move(inner));
    return [shared](net::Request& request, net::ResponseWriter& writer) {
        return with_api_cors(shared, request, writer);
    };
}

}  // namespace cloudapi::grpc_server::access
