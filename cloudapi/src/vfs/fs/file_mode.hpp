// Permission bits set through an open handle (a file program's chmod).
#pragma once

#include <cstdint>

#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs {
class VirtualFileSystem;
}  // namespace cloudapi::vfs

namespace cloudapi::vfs::fs {

using kit::Task;
using kit::VoidResult;

// Gives the handle's file the permission bits `mode` (0777) at its
// storage, and the entry reports them from then on. A storage that cannot
// keep a mode (set_file_mode answers Unsupported) keeps none: nothing
// changes and this succeeds. The service's data folder and a folder holding
// it are refused (PermissionDenied); NotFound "fh <fh> not found" for an
// unknown handle; the storage's other failures unchanged.
Task<VoidResult> set_mode_by_fh(VirtualFileSystem& fs, std::uint64_t fh, std::uint32_t mode);

}  // namespace cloudapi::vfs::fs
