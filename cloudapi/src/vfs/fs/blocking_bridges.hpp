// The handle operations for threads that are not runtime workers (the
// drive host's dispatcher threads): each runs its operation on the runtime
// and blocks the calling thread until it is done. Calling one from a
// runtime worker is a programming error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"

namespace cloudapi::vfs {
class VirtualFileSystem;
}  // namespace cloudapi::vfs

namespace cloudapi::vfs::fs {

using kit::Result;
using kit::VoidResult;
using entry::EntryPtr;

// get_path_by_fh, blocking.
Result<std::string> get_path_by_fh_blocking(VirtualFileSystem& fs, std::uint64_t fh);

// truncate_by_fh, blocking.
VoidResult write_by_fh_blocking(VirtualFileSystem& fs, std::uint64_t fh, std::uint64_t size);

// The drive's open: `file_name` is the drive's name relative to the mount
// ("\"-separated; one that does not start with "\" names the mount's own
// folder), joined under the mount's source path. A folder gets a handle
// without any check; a file is opened with open_file for the process
// (flags 2 when the access mask grants write or append data, else 0). The
// opened entry is handed back so that the caller fills its file record.
Result<std::pair<std::uint64_t, EntryPtr>> open_path_blocking(VirtualFileSystem& fs,
                                                              std::string_view source_path,
                                                              std::string_view file_name,
                                                              std::uint32_t pid,
                                                              std::uint32_t granted_access);

}  // namespace cloudapi::vfs::fs
