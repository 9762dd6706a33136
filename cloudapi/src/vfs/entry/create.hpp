// Creating files and folders in the tree, and the space figures of an
// entry's storage.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "vfs/provider/types.hpp"
#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/fh_table.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs::entry {

using kit::Result;
using kit::Task;
using kit::VoidResult;
using fs::ProcessInfo;

// Creates a file at a path (its last component mapped to a Windows
// compatible name) and opens it: AlreadyExists "create file <path> already
// exists" when something is there; the parent's storage creates it (backed
// by a local temporary file on cloud storages) marked modified; it enters
// the tree, the path index (files read over HTTP) and the parent's cached
// listing (storages that are not local), and the handle table under a new
// handle, which is returned with the entry found at the path.
Task<Result<std::pair<std::uint64_t, EntryPtr>>> create_file_entry(const ProcessInfo& process,
                                                                   std::string path,
                                                                   std::uint32_t flags);

// The parent's storage creates the file; with `mark_modified` the new entry
// is marked modified.
Task<Result<EntryPtr>> create_file_with_api(const Entry& parent, std::string name,
                                            std::uint64_t fh, std::uint32_t flags,
                                            bool create_local, bool mark_modified);

// The sub-folder of that name, made by the folder's storage when there is
// none (created true, and added to the folder's cached listing), under the
// folder's operation lock so that two creations make one folder. NotADirectory "<name> exists but not a
// directory" when a file has the name.
Task<Result<std::pair<EntryPtr, bool>>> create_subdir(const Entry& folder, std::string name,
                                                      bool event_flag);

// The space figures of the entry's storage.
Task<Result<provider::SpaceInfo>> get_entry_space_info(const Entry& entry);

}  // namespace cloudapi::vfs::entry
