// Deletes and renames a destination could not take when the source
// changed (it was unreachable, or refused): kept with the backup's status
// file, shown in its status, and repeated by the next walk of that
// destination, which the destination retry starts once its wait is over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jobs/backup/records.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::jobs::backup {

using kit::Task;
using kit::VoidResult;

// The backup's delete rule applied to one destination path: Delete and
// CycleBin remove it, KeepVersion moves it into its history folder, Keep
// leaves it. Success also when nothing is there any more; its copy records
// are forgotten then.
Task<VoidResult> apply_delete_rule(const Backup& backup, const std::string& dest);

// Keeps `change` (not twice), logs and records `reason`, writes the status
// file and has the change's destination walked again after its wait.
void keep_pending_change(std::string_view source, PendingChange change, const std::string& reason);

// The pending changes of the backup at or below `destination`, in order.
std::vector<PendingChange> pending_changes_at(std::string_view source, const std::string& destination);

// Repeats the pending changes of each of `destinations` in order; at a
// destination, the first that fails again stops the rest (a later change
// may build on it) and notes the destination's failure. Done ones are
// dropped and the status file written.
Task<void> replay_pending_changes(const Backup& backup, const std::vector<std::string>& destinations);

// The text a pending change shows in the backup's status.
std::string pending_change_text(const PendingChange& change);

}  // namespace cloudapi::jobs::backup
