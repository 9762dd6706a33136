// The one long-running task of the transfer queue: it restores the tasks
// that "tavrin.db" still holds, then every half second makes one pass over
// the task table that applies the time-driven status rules, removes ended
// tasks and tells their owners, starts preprocessing steps and upload jobs
// within the configured limits, publishes queue changes and writes the
// store.
#pragma once

#include <cstddef>

#include "kit/filetime.hpp"
#include "kit/task.hpp"

namespace cloudapi::transfers::queue {

using kit::Task;

class TransferManager;

// Rebuilds the tasks of the store (behind any queued meanwhile), drops the
// records of uploads whose source is gone, publishes the count and starts
// the clean-up of unused temporary files. Records that cannot be decoded,
// or whose destination cannot be reached now (an account not back yet),
// stay in the store and keep their temporary files.
Task<void> restore_upload_queue(TransferManager& manager);

// What one pass remembers for the next.
struct SchedulerState {
    // The task count after the previous pass, so that additions made
    // between passes lead to a write of the store soon.
    std::size_t last_count = 0;
};

// One pass over the table.
void run_scheduler_pass(TransferManager& manager, SchedulerState& state);

// Restore once, then passes 0.5 s apart until the manager's stop flag is
// set; writes the store once more before it returns.
Task<void> run_upload_queue(TransferManager& manager);

}  // namespace cloudapi::transfers::queue
