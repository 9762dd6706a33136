// Putting new folders and files into the virtual tree, keeping the
// directory cache, the operation log and the change events in step.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "vfs/provider/api.hpp"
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
using entry::EntryPtr;

// The folder at `path` (its last component mapped to a Windows-compatible
// name), created with every missing folder above it, top down; each new
// folder is logged as "mkdir" and announced (Created, with notify_drives).
// IsARegularFile "create dir <quoted path>, it exitsts and is a regular
// file"; NotADirectory "<name> exists but not a directory" for a file in
// the way; storage errors unchanged (levels made before stay).
Task<Result<EntryPtr>> create_dir(VirtualFileSystem& fs, ProcessInfo process, std::string path,
                                  bool notify_drives);

// Places an account's root folder (id: the storage's root id) at `path`
// under its parent, tells the parent's storage and caches it; the entry
// then found at the path. NotFound "create_dir_with_api <quoted path> but
// parent path is not found" or "file_name not found".
Task<Result<EntryPtr>> create_dir_with_api(VirtualFileSystem& fs, std::string path,
                                           provider::SharedProvider provider);

// Records an entry that a storage reported as new in its parent's cached
// listing (a new folder gets an empty listing when init_listing and it has
// none) and announces it. Never fails.
Task<void> add_new_entry_to_cache(VirtualFileSystem& fs, EntryPtr entry, bool init_listing);

// Creates a file at the path and opens it for the process
// (create_file_entry: logged as "create_file"): the new handle and entry.
Task<Result<std::pair<std::uint64_t, EntryPtr>>> create_file(VirtualFileSystem& fs,
                                                             ProcessInfo process, std::string path,
                                                             std::uint32_t flags);

}  // namespace cloudapi::vfs::fs
