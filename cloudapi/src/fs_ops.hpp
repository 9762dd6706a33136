// The file system's operations on paths as the entries use them: the
// per-operation log line, account folders in the tree, folder creation by
// path, and the bookkeeping after a delete or a rename (path index, upload
// queue, directory cache, change events).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "core_error.hpp"
#include "entry.hpp"
#include "fh_table.hpp"
#include "util/task.hpp"

namespace cloudapi {

// "<operation> of <path>[ to <second>] by process <name>(<pid>)".
void log_operation_by_process(std::string_view operation, const ProcessInfo& process,
                              std::string_view path,
                              std::optional<std::string_view> second = std::nullopt);

// Creates the folder entry of a storage account at a path (its id the
// storage's root id), hands it to the parent's storage, adds it to the
// parent's cached listing and returns the entry then found at the path.
// NotFound "create_dir_with_api <path> but parent path is not found" or
// "file_name not found".
Task<Result<EntryPtr>> create_dir_with_api(std::string path, api::SharedProvider storage);

// Takes the child out of the directory cache and tells the storage of the
// folder at the parent path (when it is found) that the path is gone.
Task<void> remove_api_entry(std::string parent_path, std::string name);

// The folder at a path, created (with any missing folders above it) when
// missing; each new folder is added to its parent's cached listing, logged
// as "mkdir" and announced with a Created event. Fails when a regular file
// is in the way ("create dir <path>, it exitsts and is a regular file") or
// when a storage fails.
Task<Result<EntryPtr>> create_dir(const ProcessInfo& process, std::string path, bool event_flag);

// The bookkeeping after a successful delete: the path and every path below
// it leave the path index; the upload queue cancels the path's upload; the
// entry leaves its parent's cached listing; one Deleted event.
Task<void> delete_by_path(const Entry& entry, bool event_flag);

// Deletes the entry at a path with the steps of remove_entry; when the path
// is not in the tree the upload queue cancels the path's upload instead and
// the look-up's error is returned.
Task<VoidResult> delete_path(const ProcessInfo& process, std::string path,
                             bool skip_search_guard, bool event_flag, bool permanently);

// The bookkeeping after a rename or move: path index keys, the cached
// listings, the upload queue's record, one Renamed event; then for an
// entry of an encrypted folder the old (and new) parent listings are marked
// stale, for any other the file properties move with the path.
void rename_path_in_queue(const Entry& entry, std::string_view old_path,
                          std::string_view new_path, bool event_flag);

}  // namespace cloudapi
