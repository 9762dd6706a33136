// The backup manager's start-up (the two files read and merged, every
// backup added) and its housekeeper, which starts one walker per backup
// over the destinations that are due.
#pragma once

#include <chrono>

#include "jobs/backup/records.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::jobs::backup {

using kit::Task;
using kit::VoidResult;

// Reads both files, rebuilds a missing or unreadable status file from the
// settings, merges the finish times and inserts every backup.
Task<VoidResult> load_backup_config();

// Adds one backup to the table (AddrInUse "<source> backup already
// exists" when its source is there). A source that does not resolve is
// added with the Error status. Saves nothing.
Task<VoidResult> insert_backup(Backup backup);

// One scan of the housekeeper at `now`: starts walkers over due
// destinations. `first_run` clears the finish times of backups that walk
// on start.
void housekeeper_tick(std::chrono::system_clock::time_point now, bool first_run);

// load_backup_config, then a housekeeper tick every second, forever.
Task<void> init_backup_manager();

// Stops every backup's walkers and folder watcher (shutdown).
void stop_backups();

}  // namespace cloudapi::jobs::backup
