// Where a volume may appear: a drive letter "X:" becomes the folder
// "<data>/drives/X"; any other mount point must be an absolute folder that
// a user may use (never /, a top folder such as /home or /tmp, or anything
// in or below the system's folders). The path is resolved before it is
// judged (the existing part with every link followed, the rest as written),
// and the volume is mounted on the resolved folder. Refused as well: a path
// whose last component is a link; one on whose way another user could put a
// link (a folder someone else owns, or one others may write that is not
// sticky with our entry in it); the data folder and all in it but the
// drive-letter folders; and any folder at or above the data folder, the
// temporary files' folder or the directory cache's database folder, whose
// files a mount would hide from the service. The folder is created when
// missing, one component at a time, never through a link; a dead mount of
// our own left there (answering ENOTCONN) is cleared first, and anyone
// else's mount is never touched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"

namespace cloudapi::drives {

using kit::Result;
using kit::VoidResult;

// The resolved folder of a mount point text. InvalidInput when it is not
// allowed (a text holding a NUL never is).
Result<std::filesystem::path> resolve_mount_point(std::string_view text);

// The folder a mount at this text lands on, resolved as resolve_mount_point
// does but not judged.
Result<std::filesystem::path> mount_point_folder(std::string_view text);

// Whether `path` is `folder` or lies inside it, component by component.
bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder);

// The file-system type of the mount at `folder` ("fuse.Quilmar" for ours),
// empty when nothing is mounted there.
std::string mount_type_at(const std::filesystem::path& folder);

// Makes the folder ready to be mounted on. AlreadyExists when another
// live mount is there; Io when it cannot be created or cleared.
VoidResult prepare_mount_folder(const std::filesystem::path& folder);

}  // namespace cloudapi::drives
