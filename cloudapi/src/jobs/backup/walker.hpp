// Walking a folder of a backup's source, breadth-first, newest files
// first, to a list of destination folders. A walk of the source folder
// itself also keeps the backup's status, counters, errors and finish times.
#pragma once

#include <string>
#include <vector>

#include "jobs/backup/records.hpp"
#include "jobs/backup/table.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::jobs::backup {

using kit::Task;
using kit::VoidResult;

// Spawns the walker and returns its record at once.
WalkerRecord start_walker(const Backup& backup, std::string path, std::vector<std::string> destinations);

// A walker over `path` to every destination of the backup.
std::vector<WalkerRecord> walk_through_all(const Backup& backup, std::string path);

// The walk itself; fails only when `path` is not inside the source.
Task<VoidResult> walk_through(const Backup& backup, std::string path, std::vector<std::string> destinations);

}  // namespace cloudapi::jobs::backup
