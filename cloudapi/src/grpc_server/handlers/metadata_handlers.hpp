// The EXIF metadata of an image file of the tree.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_metadata_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
