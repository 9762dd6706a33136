// Path resolution and folder listing of the virtual tree. A listing comes
// from the directory cache when the folder's cached listing is acceptable;
// otherwise the walk goes up to the nearest folder whose entry is known (a
// cached ancestor listing of any age, or the root) and down again with one
// fetch per missing level, each fetched level merged into the cache. A
// partial listing (made by a local change for a folder never listed)
// answers only for the names it holds: the folder's own listing and any
// other name come from the storage.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vfs/provider/api.hpp"
#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/fs/process_info.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs {

using kit::Result;
using kit::Task;
using entry::Entry;
using entry::EntryPtr;
using fs::ProcessInfo;

class VirtualFileSystem;

// The children of the folder at `path`. With a process the operation is
// logged as "read_dir". `force_refresh` skips the folder's own cached
// listing, `check_expires` lets it go stale by its lifetime, `notify` sends
// the differences found while merging as change events. NotFound texts:
// "file_name not found"; "get_subfiles of <path> error: not found <name>
// under <parent>" (a cached parent that is not partial lacks the name: the
// storage is not asked); "get_subfiles error: <name> is not found in <path>". Storage
// errors unchanged.
Task<Result<std::vector<EntryPtr>>> get_subfiles(VirtualFileSystem& fs,
                                                 std::optional<ProcessInfo> process,
                                                 std::string path, bool force_refresh,
                                                 bool check_expires, bool notify);

// The children of `folder` that a look-up, create or rename of the name
// `written` in it must see, for entry::child_for_name and
// entry::target_for_name: in a folder whose listings are not kept (a local
// folder) those bearing the names the rules try (entry::names_tried_for),
// each looked up alone where its storage can, as its listing would show
// them; else the folder's listing as get_subfiles gives it with these
// flags. `moving`, an entry being renamed, never meets a fresh copy of
// itself. Errors as get_subfiles.
Task<Result<std::vector<EntryPtr>>> children_meeting_name(VirtualFileSystem& fs, const EntryPtr& folder,
                                                          std::string_view written, bool force_refresh,
                                                          bool check_expires, bool notify,
                                                          const Entry* moving = nullptr);

// Fetches one folder's children from its storage, makes the folder their
// parent and merges them into the cache (in memory only for search
// results). A folder whose storage bypasses the cache (and is not the
// search storage) is listed by one reader at a time, and its answer shares
// the unchanged entries other readers hold (see SharedListings).
Task<Result<std::vector<EntryPtr>>> fetch_and_cache_subfiles(VirtualFileSystem& fs, EntryPtr folder,
                                                             bool notify);

// The entry at a path: the root for "/" and the empty path; else the child
// of the parent the last component opens (entry::child_for_name; a name
// held by a partial listing is answered from it). A level of a local
// folder is looked up by its name alone, never by listing the folder.
// NotFound "file_name not found" or "find by path: <path> not found under
// <parent>" (both quoted); listing errors unchanged.
Task<Result<EntryPtr>> find_by_path(VirtualFileSystem& fs, std::string path, bool force_refresh,
                                    bool check_expires);
// find_by_path with both flags false.
Task<Result<EntryPtr>> find_by_path_default(VirtualFileSystem& fs, std::string path);

// The path of the folder under which an account's tree hangs: "/" + its
// storage name, or "/" + name + "(" + user + ")" when that folder belongs
// to another account. Never fails.
Task<std::string> find_cloud_root_entry(provider::SharedProvider provider);

// The parent of a path; NotFound "parent not found for path<quoted path>"
// for the root and the empty path.
Result<std::string> get_parent_path(std::string_view path);

// True when the entry's own storage, or that of one of its ancestors, is
// the search storage.
bool is_search_result(const Entry& entry);

// Whether the directory cache keeps a storage's listings: those of the
// search storage and of every storage that does not bypass the cache.
bool caches_listings(const provider::CloudProvider& storage);

}  // namespace cloudapi::vfs
