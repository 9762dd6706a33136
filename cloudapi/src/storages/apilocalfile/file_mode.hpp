// The permission bits of a file in a local-folder account (a chmod through
// the drive).
#pragma once

#include <cstdint>

#include "kit/core_error.hpp"
#include "vfs/local_disk/local_path.hpp"

namespace cloudapi::storages::apilocalfile {

// Blocking. Gives what `path` leads to the permission bits `mode` (0777).
// A symbolic link inside the account is followed, as a chmod follows it; a
// path or link that leads out of the account fails with PermissionDenied.
// A file its owner may not open (mode 000) is reached all the same.
kit::VoidResult set_disk_mode(const vfs::local_disk::LocalPath& path, std::uint32_t mode);

// Blocking. The permission bits (07777) of the open file `fd`, and of what
// `path` leads to.
kit::Result<std::uint32_t> disk_mode_of(int fd);
kit::Result<std::uint32_t> disk_mode_at(const vfs::local_disk::LocalPath& path);

}  // namespace cloudapi::storages::apilocalfile
