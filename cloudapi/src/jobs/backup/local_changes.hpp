// How a backup follows the changes of its local source folder: the batch
// is merged, then each change is copied, walked, removed or renamed at
// every destination; deletes and renames follow the delete rule and carry
// the history folders along.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jobs/backup/records.hpp"
#include "jobs/backup/watcher.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::jobs::backup {

using kit::Task;
using kit::VoidResult;

// Called by the watcher per batch; looks the backup up and handles the
// batch with a copy of its settings. Nothing for a disabled backup.
Task<void> notify_callback(std::string source, std::vector<LocalFileNotify> notifies);

// Folds a batch: a file created and removed again vanishes, a created file
// renamed becomes its creation under the new name, repeated modifications
// count once.
std::vector<LocalFileNotify> merge_notifies(const std::vector<LocalFileNotify>& notifies);

// Always succeeds; failures are logged per change.
Task<VoidResult> handle_localfs_notify(std::vector<LocalFileNotify> notifies, const Backup& backup);

// A change to the source folder itself (deleted, renamed away) never
// reaches the destinations: mapped onto them it would delete or move their
// roots with every backed-up file and history, under any delete rule. The
// backup's status becomes Error and an error naming the source is
// recorded; its settings and destinations stay as they were.
bool is_source_root(const Backup& backup, std::string_view path);
void record_source_vanished(const Backup& backup);

// The delete rule at every destination; for the source root itself,
// record_source_vanished and nothing else. NotFound "<path> relative path
// not found" for a path outside the source.
Task<VoidResult> remove_from_all_dests(const Backup& backup, std::string path);

// The rename at every destination, with its history folder; a destination
// that never had the item gets a fresh copy. A rename of the source root
// itself: record_source_vanished and nothing else.
Task<VoidResult> rename_in_all_dests(const Backup& backup, std::string from, std::string to, bool is_folder,
                                     std::uint64_t size);

}  // namespace cloudapi::jobs::backup
