// A PUT's body put in place of a local folder's file, or made a new file of
// a local folder, whole or not at all: copied into a hidden file beside the
// target (the staging folder may be on another disk, where a rename fails;
// see vfs/local_disk/put_body.hpp), synced, given the old file's permission
// bits, then renamed over it, and the folder synced. A failed copy leaves
// the old file as it was and no new name.
#pragma once

#include <memory>
#include <string>

#include "kit/core_error.hpp"
#include "kit/task.hpp"
#include "vfs/entry/entry.hpp"

namespace cloudapi::web::dav_share {

using kit::Task;
using kit::VoidResult;
using vfs::entry::Entry;

class StagingFile;

// Whether the entry is a file of a local-folder account, which this
// replacement serves.
bool is_local_folder_file(const Entry& entry);

// Whether the entry is a folder of a local-folder account.
bool is_local_folder_dir(const Entry& entry);

// Makes (or replaces) the file `name` in the local folder `folder` with the
// staged body. InsufficientStorage as below.
Task<VoidResult> create_local_file(const Entry& folder, std::string name, std::shared_ptr<StagingFile> staged);

// Replaces the entry's file with the staged body and gives the entry the
// new size and write time. InsufficientStorage (an Io error of ENOSPC)
// when the disk fills.
Task<VoidResult> replace_local_file(const Entry& entry, std::shared_ptr<StagingFile> staged);

}  // namespace cloudapi::web::dav_share
