// Listing the local disk for clients that pick a folder to mount or to
// back up: the drive letters, or the entries of one folder, optionally
// confined to a local root (LOCAL_ROOT_PATH).
//
// Paths as clients write them: exactly "/" lists the drives (also with a
// local root of "/", which counts as none); a path that begins with a
// drive letter ("X:", "X:/sub") lies in that drive's folder
// "<data>/drives/X"; any other path is a path of the disk, so the disk's
// own root is reached as "//" or "/.". With a local root the path follows
// the root directly and must stay below it once ".." and links are
// resolved.
#pragma once

#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "kit/core_error.hpp"

namespace cloudapi::drives {

using kit::CoreError;

struct LocalListRequest {
    std::string parent_folder;
    bool folder_only = false;
    bool include_cloud_drive = false;
    bool include_available_drive = false;
};

// A failure while reading a folder's entries: the call fails with a status
// chosen by the error's kind and the error's text.
struct LocalListFailure {
    std::error_code error;
};

// The paths to show, or the failure. A folder that cannot be opened is
// logged and gives an empty list; a folder outside the local root is
// refused with PermissionDenied. Blocking file work.
std::variant<std::vector<std::string>, LocalListFailure, CoreError> list_local_paths(
    const LocalListRequest& request);

}  // namespace cloudapi::drives
