// The local folder an API client asks to add as an account: where it lies
// on disk and the name of its folder in the virtual root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"

namespace cloudapi::grpc_server {

using kit::Result;

// With a local root, the root + "/" + the requested path without its leading
// "/" characters; without one the requested path unchanged, which must then
// be absolute (InvalidInput "local folder path is not absolute: <quoted
// path>"). Under a local root the result must stay inside it once ".." and
// symbolic links are resolved: PermissionDenied "local folder outside the
// local root: <quoted path>" otherwise. The folder need not exist yet, but
// a path that names something other than a folder is refused (NotADirectory
// "local folder is not a folder: <quoted path>"). A path holding a NUL is
// InvalidInput "invalid path: <quoted path>".
Result<std::string> local_folder_path(std::string_view requested,
                                      const std::optional<std::string>& local_root);

// The last component of the path ("/" and "\" both separate); for a path
// without one (the root, a drive "D:\") the path without trailing "/", "\"
// and ":" characters; "root" when that leaves nothing.
std::string local_folder_name(std::string_view path);

}  // namespace cloudapi::grpc_server
