// The API service with every handler group registered: what the web front
// serves under "/tavrin.TavrinFileSrv/".
#pragma once

#include <memory>

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

std::shared_ptr<const Service> build_api_service();

}  // namespace cloudapi::grpc_server::handlers
