// Stopping folder-copy tasks: the walk of a cancelled or restarted task
// stops and the copies it queued are cancelled, and a background cleaner
// takes cancelled tasks out of the table.
//
// One rule for cancelled tasks: the cleaner removes them within a pass
// (about 200 ms), so a cancelled task cannot be restarted; a task that is
// still listed (running, walked or finished) can.
#pragma once

#include <string>
#include <vector>

#include "jobs/system_tasks.hpp"
#include "kit/task.hpp"

namespace cloudapi::jobs {

using kit::Task;

// Aborts the task's walk when one runs (then waits 100 ms for it to stop)
// and cancels every queued copy among its pending files; the keys of the
// copies it cancelled.
Task<std::vector<std::string>> cancel_copy_task_transfers(SystemTaskPtr task);

// RestartCopyTask: cancels the task's walk and copies, then starts it anew
// from empty counters.
Task<void> restart_copy_task(SystemTaskPtr task, std::string key);

// One pass of the cleaner: removes every cancelled task, cancels its
// copies, and when it removed any, tells push subscribers the new count.
Task<void> reap_cancelled_system_tasks_once();

// Start-up: starts the cleaner (a pass every 200 ms until the process
// ends).
void run_system_task_cleaner();

}  // namespace cloudapi::jobs
