// Changing the mount-point table at run time (the API's mount-point
// methods): adding, removing, mounting, unmounting and changing mount
// points. Every change of the list is saved to "config.toml"; every mount
// and unmount is announced to push subscribers.
//
// The operations run one at a time (one asynchronous lock), so two calls
// can never both mount the same mount point and leave one mount without a
// table entry. The table's own lock is taken only for single reads and
// writes, never across a mount or a wait.
#pragma once

#include <optional>
#include <string>

#include "settings/config.hpp"
#include "kit/core_error.hpp"
#include "drives/mount_manager.hpp"
#include "kit/task.hpp"

namespace cloudapi::drives {

using kit::Task;
using kit::VoidResult;
using settings::MountOptions;

// Adds and mounts a new mount point. A mount point that may not be used
// (a system or top folder, a folder where someone else's volume is
// mounted) is refused with the check's error and not kept; AlreadyExists
// "add mount <mp> failed, mountpoint already exists" for a known one. Any
// other mount failure keeps the entry with its reason. Then saves.
Task<VoidResult> add_mount_point(MountOptions options);

// PermissionDenied "mountpoint is protected"; NotFound "is_mounted <mp>
// failed, mountpoint not found"; GeneralFailure "remove_mount <mp> failed,
// please unmount first". Then saves.
Task<VoidResult> remove_mount_point(std::string mount_point);

// NotFound "mount <mp> failed, mountpoint not found"; AddrInUse "mount
// <mp> error: already mounted". A failed mount is not a failure of the
// call: the entry keeps the reason and the announcement says "failed".
Task<VoidResult> mount_mount_point(std::string mount_point);

// PermissionDenied "mountpoint is protected"; NotFound "unmount <mp>
// failed, mountpoint not found". An entry that is not mounted succeeds
// with a warning. GeneralFailure "unmount <mp> failed, volume not found"
// when the drive host no longer held the volume (announced as "failed").
Task<VoidResult> unmount_mount_point(std::string mount_point);

// PermissionDenied "mountpoint is protected"; NotFound "new mountoption not
// foud" without new options; NotFound "is_mounted <mp> failed, mountpoint
// not found"; GeneralFailure "change_mount <mp> failed, please unmount
// first"; a new mount point that may not be used is refused with the
// check's error. Re-keys the entry when the mount point changes (an entry
// under the new mount point is replaced). Then saves.
Task<VoidResult> update_mount_point(std::string mount_point, std::optional<MountOptions> options);

}  // namespace cloudapi::drives
