// The file system's root entry, its listing of a virtual path through the
// directory cache, and the look-up of one path, as the entries and the
// storages use them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "core_error.hpp"
#include "entry.hpp"
#include "util/task.hpp"

namespace cloudapi {

// The root "/" of the virtual tree, built on first use and handed to the
// root storage before anything else.
EntryPtr file_system_root();

// The children of the folder at a virtual path. Each folder on the way is
// taken from the directory cache when it is cached there; the folder itself
// too unless `force_refresh` is set (a stale listing counts as missing when
// `check_expiry` is set). A folder that must be fetched is listed with
// fetch_subfiles, its children get the folder as parent, and the listing
// goes into the directory cache (with the event flag) unless the folder's
// storage bypasses the cache and is not the search storage. NotFound "find
// by path: <path> not found under <folder>" when a component is missing;
// the storages' errors unchanged.
Task<Result<std::vector<EntryPtr>>> fs_get_subfiles(std::string path, bool force_refresh,
                                                     bool check_expiry, bool event_flag);

// The entry at a path: the child of the parent's listing whose name equals
// the last component byte for byte; NotFound "find by path: <path> not
// found under <parent>" when there is none.
Task<Result<EntryPtr>> find_by_path(std::string path);

// The parent of a "/"-separated path ("/" for a child of the root, "" for a
// single name); NotFound "parent not found for path<path>" for the root and
// the empty path.
Result<std::string> get_parent_path(std::string_view path);

// Whether the directory cache keeps the listings of a storage's folders:
// those of the search storage, and of every storage that does not bypass it.
bool caches_listings(const api::CloudProvider& storage);

// True when the entry or one of its ancestors belongs to a search storage.
bool is_search_result(const Entry& entry);

}  // namespace cloudapi
