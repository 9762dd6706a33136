// Read-only views of the file system for diagnosis: the open handles with
// the processes that opened them (GetOpenFileTable), the folders held by the
// directory cache (GetDirCacheTable), the children of a cached folder that
// something else still holds (GetReferencedEntryPaths) and the paths of the
// path index (GetTempFileTable). Each table is read shard by shard, so a
// reply is consistent per shard, not over the whole table.
#pragma once

#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

void register_diagnostic_handlers(Service& service);

}  // namespace cloudapi::grpc_server::handlers
