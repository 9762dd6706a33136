// Times set through an open handle (a file program's utimensat or touch).
#pragma once

#include <cstdint>
#include <optional>

#include "kit/core_error.hpp"
#include "kit/filetime.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs {
class VirtualFileSystem;
}  // namespace cloudapi::vfs

namespace cloudapi::vfs::fs {

using kit::FileTime;
using kit::Task;
using kit::VoidResult;

// Gives the handle's file the times that are given, at its storage, and the
// entry reports them from then on. A storage that cannot keep a time
// (set_file_times answers Unsupported) keeps its own: nothing changes and
// this succeeds. NotFound "fh <fh> not found" for an unknown handle; the
// storage's other failures unchanged.
Task<VoidResult> set_times_by_fh(VirtualFileSystem& fs, std::uint64_t fh,
                                 std::optional<FileTime> access_time,
                                 std::optional<FileTime> write_time);

}  // namespace cloudapi::vfs::fs
