// Where a volume may appear: a drive letter "X:" becomes the folder
// "<data>/drives/X"; any other mount point must be an absolute folder that
// a user may use (never /, a top folder such as /home or /tmp, or anything
// in or below the system's folders). The folder is created when missing; a
// dead mount of our own left there (answering ENOTCONN) is cleared first,
// and anyone else's mount is never touched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"

namespace cloudapi::drives {

using kit::Result;
using kit::VoidResult;

// The folder of a mount point text. InvalidInput when it is not allowed
// (a text holding a NUL never is).
Result<std::filesystem::path> resolve_mount_point(std::string_view text);

// The file-system type of the mount at `folder` ("fuse.Quilmar" for ours),
// empty when nothing is mounted there.
std::string mount_type_at(const std::filesystem::path& folder);

// Makes the folder ready to be mounted on. AlreadyExists when another
// live mount is there; Io when it cannot be created or cleared.
VoidResult prepare_mount_folder(const std::filesystem::path& folder);

}  // namespace cloudapi::drives
