/*
 * Maps request paths to method descriptors once, at construction, and then sends each call to the
 * adapter for its streaming kind, together with the handler that the service holds under the
 * method's name.
 */
#include "grpc_server/router.hpp"

#include <utility>

#include "tavrin.pb.h"
#include "grpc_server/api_fallback.hpp"
#include "grpc_server/adapters.hpp"

namespace cloudapi::grpc_server {

using kit::Task;

ServiceRouter::ServiceRouter(std::shared_ptr<const Service> service)
    : service_(std::move(service)) {
    // Any message of the proto file leads to its file descriptor, and from there to the service.
    // Descriptors of generated code live as long as the program, so the table keeps plain
    // pointers.
    const auto* descriptor =
        tavrin::SystemInfoResult::descriptor()->file()->FindServiceByName("TavrinFileSrv");
    for (int i = 0; i < descriptor->method_count(); ++i) {
        const auto* method = descriptor->method(i);
        methods_.emplace("/" + descriptor->full_name() + "/" + method->name(), method);
    }
}

Task<void> ServiceRouter::serve(net::Request& request, net::ResponseWriter& writer) const {
    std::string_view path = request.path();
    // An empty path becomes "/", which matches no key.
    auto found = methods_.find(std::string(path.empty() ? "/" : path));
    if (found == methods_.end()) {
        co_await answer_unimplemented_method(request, writer);
        co_return;
    }
    const google::protobuf::MethodDescriptor& method = *found->second;
    const std::string& name = method.name();
    if (method.client_streaming()) {
        // The handler pointer is null when none is registered.
        co_await serve_client_stream(request, writer, method, service_->client_stream(name));
    } else if (method.server_streaming()) {
        co_await serve_server_stream(request, writer, method, service_->server_stream(name));
    } else {
        co_await serve_unary(request, writer, method, service_->unary(name));
    }
}

}  // namespace cloudapi::grpc_server
