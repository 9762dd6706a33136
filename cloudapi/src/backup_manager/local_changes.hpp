// How a backup follows the changes of its local source folder: the batch
// is merged, then each change is copied, walked, removed or renamed at
// every destination; deletes and renames follow the delete rule and carry
// the history folders along.
#pragma once

#include <string>
#include <vector>

#include "backup_manager/records.hpp"
#include "backup_manager/watcher.hpp"
#include "core_error.hpp"
#include "util/task.hpp"

namespace cloudapi::backup {

// Called by the watcher per batch; looks the backup up and handles the
// batch with a copy of its settings. Nothing for a disabled backup.
Task<void> notify_callback(std::string source, std::vector<LocalFileNotify> notifies);

// Folds a batch: a file created and removed again vanishes, a created file
// renamed becomes its creation under the new name, repeated modifications
// count once.
std::vector<LocalFileNotify> merge_notifies(const std::vector<LocalFileNotify>& notifies);

// Always succeeds; failures are logged per change.
Task<VoidResult> handle_localfs_notify(std::vector<LocalFileNotify> notifies, const Backup& backup);

// The delete rule at every destination. NotFound "<path> relative path not
// found" for a path outside the source.
Task<VoidResult> remove_from_all_dests(const Backup& backup, std::string path);

// The rename at every destination, with its history folder; a destination
// that never had the item gets a fresh copy.
Task<VoidResult> rename_in_all_dests(const Backup& backup, std::string from, std::string to, bool is_folder,
                                     std::uint64_t size);

}  // namespace cloudapi::backup
