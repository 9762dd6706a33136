// Writing through a handle (WebDAV files and the API's file-writing
// methods) and the detail properties of a path, kept for two minutes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "vfs/provider/types.hpp"
#include "kit/core_error.hpp"
#include "vfs/fs/process_info.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs {
class VirtualFileSystem;
}  // namespace cloudapi::vfs

namespace cloudapi::vfs::fs {

using kit::Result;
using kit::Task;

// The position that means "at the current end of the file".
inline constexpr std::uint64_t kWriteAtEnd = UINT64_MAX;

// Writes at `position` of the handle's file (its local temporary file,
// made on the first write when the storage cannot write in place), grows
// its size to the end of the write and marks it modified: the byte count.
// NotFound "find_entry_by_fh <fh> not found in fh_table".
Task<Result<std::uint64_t>> write_by_fh(VirtualFileSystem& fs, std::uint64_t fh,
                                        std::span<const std::uint8_t> data, std::uint64_t position);

// The storage's detail properties of the path, their path rewritten under
// the account's folder in the tree; answered from the file system's cache
// for 120 s.
Task<Result<std::shared_ptr<const provider::FileDetailProperties>>> find_entry_for_request(
    VirtualFileSystem& fs, std::string path);

// The space figures of the storage serving `path`, logged as
// "get_diskspace" for the process. A cached answer is used for 120 s; an
// older one is still answered while one background refresh renews it.
Task<Result<provider::SpaceInfo>> get_diskspace(VirtualFileSystem& fs, ProcessInfo process,
                                           std::string path);

}  // namespace cloudapi::vfs::fs
