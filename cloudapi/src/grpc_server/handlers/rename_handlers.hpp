// RenameFile and RenameFiles.
#pragma once

#include "grpc_server/service.hpp"
#include "kit/task.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Task;

// One entry renamed (and moved, when the target names another folder)
// through the file system; its new path in "/" form. The new name is one
// name: "/", "\", "." and ".." are refused before it is joined to the
// entry's folder.
Task<CallResult> rename_file(CallRequest call);

// Many entries renamed; characters that Windows reserves ("/" and "\"
// included) become their full-width forms. Plain cloud entries go to their
// own account's batch rename, one call per account; account folders and
// locally written files are renamed one by one. A failure does not stop
// the others: the last one is answered. When a batch fails, the listings
// of its folders are expired, so that the next listing shows what the
// storage did rather than a guess.
Task<CallResult> rename_files(CallRequest call);

}  // namespace cloudapi::grpc_server::handlers
