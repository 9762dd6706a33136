// The file system's root entry and its listing of a virtual path, as the
// entries and the root storage use them. The listing has no directory cache
// yet: every call walks from the root through the storages' listings.
#pragma once

#include <string>
#include <vector>

#include "core_error.hpp"
#include "entry.hpp"
#include "util/task.hpp"

namespace cloudapi {

// The root "/" of the virtual tree, built on first use and handed to the
// root storage before anything else.
EntryPtr file_system_root();

// The children of the folder at a virtual path, each with the folder set as
// its parent. NotFound "find by path: <path> not found under <folder>" when
// a component of the path does not exist; the storages' errors unchanged.
// The flags are those of the file system's listing; with no cache every
// listing is fresh, so they change nothing yet.
Task<Result<std::vector<EntryPtr>>> fs_get_subfiles(std::string path, bool force_refresh,
                                                     bool check_expiry, bool event_flag);

}  // namespace cloudapi
