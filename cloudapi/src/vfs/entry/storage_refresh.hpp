// A file's entry set again from what its storage lists now: for a read
// whose reply tells of other content than the entry's (another length, no
// file), so that the tree, its listings and the drive's cached attributes
// follow the storage instead of a listing taken before someone else
// changed the file.
#pragma once

#include "kit/core_error.hpp"
#include "kit/task.hpp"
#include "vfs/entry/entry.hpp"

namespace cloudapi::vfs::entry {

using kit::Result;
using kit::Task;

// Expires the cached listing of the file's folder and lists the folder
// again from its storage; the merge updates the entry (size, times, the
// corrupted mark, its failed reads cleared) or drops it, and tells the
// other front doors. True when the folder still lists a file of the
// entry's name; listing errors unchanged.
Task<Result<bool>> refresh_from_storage(const Entry& entry);

}  // namespace cloudapi::vfs::entry
