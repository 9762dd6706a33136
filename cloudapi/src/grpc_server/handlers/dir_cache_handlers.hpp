// The directory cache steered by clients: a folder's own cache lifetime
// (SetDirCacheTimeSecs), the lifetime that applies to a path
// (GetEffectiveDirCacheTimeSecs), and the forced expiry of a folder's
// cached listings with everything below it (ForceExpireDirCache).
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_dir_cache_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
