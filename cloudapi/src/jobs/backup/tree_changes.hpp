// How backups follow the changes that the service itself makes in the
// virtual tree: every watched, enabled backup whose source holds the
// changed path copies, walks, removes or renames at its destinations.
#pragma once

#include "jobs/backup/records.hpp"
#include "vfs/change_events.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::jobs::backup {

using kit::Task;
using kit::VoidResult;
using vfs::ChangeEvent;

// Serves the reacting backups one after another, in source order, on a
// snapshot of the table.
Task<void> dispatch_to_backups(const ChangeEvent& event);

// One backup's reaction; failures are logged, the result is success.
Task<VoidResult> handle_quilmar_notify(const Backup& backup, const ChangeEvent& event);

}  // namespace cloudapi::jobs::backup
