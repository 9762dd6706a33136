// Deleting entries of the virtual tree: the storage call (through the
// entry, which also closes its files), then everything in the process that
// still knows the path: the path index, the upload queue, the directory
// cache and the change listeners.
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

using kit::Task;
using kit::VoidResult;
using entry::Entry;
using entry::EntryPtr;

// Deletes the entry at `path`; when the path does not resolve, the upload
// queue still cancels the uploads at or below it and the look-up's error
// is returned.
Task<VoidResult> remove_path(VirtualFileSystem& fs, ProcessInfo process, std::string path,
                             bool allow_search_results, bool notify_drives, bool permanently);

// A front door's delete of one path: remove_path with the path's name held
// from its look-up to its bookkeeping. Callers that hold the name already
// use remove_path.
Task<VoidResult> remove_path_exclusively(VirtualFileSystem& fs, ProcessInfo process, std::string path,
                                         bool allow_search_results, bool notify_drives, bool permanently);

// Logs "delete"; refuses a search result unless allow_search_results
// (PermissionDenied "Can not delete search result files from file
// system"); closes and deletes the entry; only once that succeeded is its
// modified mark cleared and delete_by_path run.
Task<VoidResult> delete_entry(VirtualFileSystem& fs, ProcessInfo process, EntryPtr entry,
                              bool allow_search_results, bool notify_drives, bool permanently);

// The bookkeeping after a delete: path index keys at or below the path,
// the upload queue's tasks there, the parent's cached listing, one Deleted
// event. Never fails.
Task<void> delete_by_path(VirtualFileSystem& fs, const Entry& entry, bool notify_drives);

// Deletes a list of paths with one "delete" line, their names held
// throughout. Paths that do not resolve
// are skipped; locally written entries are deleted one by one; the others
// go to their own account's storage in slices of at most 1000. Failures are
// logged and the last one is returned.
Task<VoidResult> delete_entries(VirtualFileSystem& fs, ProcessInfo process,
                                const std::vector<std::string>& paths, bool notify_drives,
                                bool permanently);

// Drops an account's folder from the tree (no storage is asked): out of
// the parent's cached listing, and the parent's storage forgets it.
Task<void> remove_api_entry(VirtualFileSystem& fs, std::string parent, std::string name);

// The drive's delete of an open file: delete_entry for the handle's
// process, its name held. NotFound "delete error: fh <fh> not found in fh_table".
Task<VoidResult> delete_by_fh(VirtualFileSystem& fs, std::uint64_t fh);

}  // namespace cloudapi::vfs::fs
