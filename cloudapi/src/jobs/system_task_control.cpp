/*
 * Stops folder-copy tasks by aborting the walk first and then cancelling the copies it queued. A
 * restart does this, resets the task and walks again under the same key; the cleaner does it for
 * cancelled tasks, which it first takes out of the table.
 */
#include "jobs/system_task_control.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "kit/globalvars.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::jobs {

using kit::Task;
using kit::clock;
using kit::is_stop_requested;
using kit::transfer_runtime;
using transfers::queue::TransferTaskPtr;
using transfers::queue::cancel_transfer_task;
using transfers::queue::transfer_queue;

namespace {

constexpr auto kWalkStopWait = std::chrono::milliseconds(100);
constexpr auto kCleanerPeriod = std::chrono::milliseconds(200);

Task<void> run_cleaner() {
    while (!is_stop_requested()) {
        co_await clock().sleep(kCleanerPeriod);
        co_await reap_cancelled_system_tasks_once();
    }
}

}  // namespace

Task<std::vector<std::string>> cancel_copy_task_transfers(SystemTaskPtr task) {
    // The walk goes first, since a running one could queue more copies while the pending ones are
    // being cancelled.
    if (const auto walk = task->walk_handle(); walk && *walk && !walk->is_finished()) {
        walk->abort();
        co_await clock().sleep(kWalkStopWait);
    }
    std::vector<std::string> cancelled;
    for (const std::string& key : task->pending_files()) {
        // A pending file whose copy is no longer in the queue is passed over and its key not
        // returned.
        if (TransferTaskPtr queued = transfer_queue().find(key)) {
            co_await cancel_transfer_task(std::move(queued));
            cancelled.push_back(key);
        }
    }
    co_return cancelled;
}

Task<void> restart_copy_task(SystemTaskPtr task, std::string key) {
    auto cancelled = co_await cancel_copy_task_transfers(task);
    // The queue reports those cancels later, maybe after the new walk has
    // queued the same files again: they are not the new copies' outcome.
    task->reset_for_restart(std::move(cancelled));
    start_walk(task, key);
    publish_system_task_count();
}

Task<void> reap_cancelled_system_tasks_once() {
    std::vector<std::string> cancelled;
    system_tasks().for_each([&](const std::string& key, const SystemTaskPtr& task) {
        if (task->status() == SystemTaskStatus::Cancelled) cancelled.push_back(key);
    });
    for (const std::string& key : cancelled) {
        // The status is checked again because the key may hold another task since the keys were
        // collected.
        auto removed = system_tasks().erase_if(key, [](const SystemTaskPtr& task) {
            return task->status() == SystemTaskStatus::Cancelled;
        });
        // The task has left the table by now, so a report that looks it up by key finds nothing to
        // update.
        if (removed) (void)co_await cancel_copy_task_transfers(std::move(*removed));
    }
    if (!cancelled.empty()) publish_system_task_count();
}

void run_system_task_cleaner() {
    transfer_runtime().spawn(run_cleaner());
}

}  // namespace cloudapi::jobs
