// Folders held open like files: a directory handle is an ordinary row of
// the handle table whose entry is a folder. read_dir opens, reads and closes
// one, so that a one-off listing is logged and attributed like any other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/fs/process_info.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs {
class VirtualFileSystem;
}  // namespace cloudapi::vfs

namespace cloudapi::vfs::fs {

using kit::Result;
using kit::Task;
using kit::VoidResult;
using entry::EntryPtr;

// A new handle on the folder at `path`. NotADirectory "can't open a file as
// directory: <quoted path>" for a file; look-up errors unchanged.
Task<Result<std::uint64_t>> open_dir(VirtualFileSystem& fs, ProcessInfo process, std::string path);

// The children of the handle's folder under its current path, listed for
// the handle's process. NotFound "fh not found " for an unknown handle.
Task<Result<std::vector<EntryPtr>>> read_dir_by_fh(VirtualFileSystem& fs, std::uint64_t fh,
                                                   bool force_refresh, bool check_expires,
                                                   bool notify);

// Drops the handle. NotFound "close_dir error, fh <fh> not found ".
VoidResult close_dir(VirtualFileSystem& fs, std::uint64_t fh);

// open_dir, read_dir_by_fh, close_dir: one listing for a process.
Task<Result<std::vector<EntryPtr>>> read_dir(VirtualFileSystem& fs, ProcessInfo process,
                                             std::string path, bool force_refresh,
                                             bool check_expires, bool notify);

}  // namespace cloudapi::vfs::fs
