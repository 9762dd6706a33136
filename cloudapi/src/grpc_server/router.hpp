// Picks the method of the service "tavrin.TavrinFileSrv" by the exact
// request path "/tavrin.TavrinFileSrv/<Method>" and runs its call adapter.
// The table holds every method of the service descriptor, so a method
// without a handler still reads its request and answers status 12; a path
// that names no method gets the fixed unimplemented answer, body unread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include <google/protobuf/descriptor.h>

#include "grpc_server/service.hpp"
#include "net/http_message.hpp"
#include "kit/task.hpp"

namespace cloudapi::grpc_server {

using kit::Task;

class ServiceRouter {
public:
    explicit ServiceRouter(std::shared_ptr<const Service> service);

    // Answers one call; never fails (failures are gRPC statuses).
    Task<void> serve(net::Request& request, net::ResponseWriter& writer) const;

    std::size_t method_count() const { return methods_.size(); }

private:
    std::shared_ptr<const Service> service_;
    std::unordered_map<std::string, const google::protobuf::MethodDescriptor*> methods_;
};

}  // namespace cloudapi::grpc_server
