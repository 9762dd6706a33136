// What a backup learns when the transfer queue ends one of its copies: the
// counters, the copies still pending per source file, and the completion
// rule once a file has reached every destination.
#pragma once

#include <cstdint>
#include <string>

#include "transfers/queue/task_control.hpp"
#include "kit/task.hpp"

namespace cloudapi::jobs::backup {

using kit::Task;
using transfers::queue::TaskEnd;

// `destination` is the copy's task path. A backup no longer in the table
// and failures of the deletes are ignored.
Task<void> record_backup_copy_result(std::string source_folder, std::string source_file,
                                     std::string destination, std::uint64_t size, TaskEnd end);

}  // namespace cloudapi::jobs::backup
