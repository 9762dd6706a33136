// Acting on queued tasks from outside the scheduler: cancelling a task for
// good, and the notices the scheduler hands off when tasks end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "transfers/queue/transfer_task.hpp"
#include "kit/task.hpp"

namespace cloudapi::transfers::queue {

using kit::Task;
using vfs::entry::EntryPtr;

// How a task ended, as its owner is told.
enum class TaskEnd : std::uint8_t { Finished = 0, Skipped = 1, Cancelled = 2, Failed = 3 };

// Whether the task is a copy that another task owns (a folder copy, a
// backup): such a copy that failed for good ends Failed and its owner is
// told, instead of being tried again later. Its source stays where it is.
bool ends_when_failed(const TransferTask& task);

// What a copy that ended Failed left goes: its placeholder leaves the
// destination's listing and the storage discards the partial upload
// ("<name>.qlmrtmp" in a local folder). Failures are logged.
Task<void> discard_failed_copy(EntryPtr entry);

// Stops the task's job, discards the local side of its unfinished upload
// (the entry leaves the path index and the cached listing, and its local
// temporary file is deleted and detached; for an upload without entry, its
// local temporary file is deleted), then sets Cancel. The scheduler removes
// it in its next pass.
Task<void> cancel_transfer_task(TransferTaskPtr task);

// cancel_transfer_task without stopping the task's job: for the job itself,
// which ends on its own afterwards.
Task<void> cancel_transfer_task_from_job(TransferTaskPtr task);

// For the job of a task whose own local copy is gone: the file leaves the
// path index and the cached listing, as at a start that misses the copy, so
// readers get the storage's own version instead of content that is not
// there; the entry lets go of the copy (nothing is deleted) and the task is
// marked so that its preparation attaches the copy from the record again.
Task<void> detach_lost_copy(TransferTaskPtr task);

// One created-file change event (not a folder) for each (path, caused by
// the program itself).
void send_finished_upload_events(const std::vector<std::pair<std::string, bool>>& finished);

// Told when a task with an owner ends (a backup or a folder-copy system
// task registers it): the owner, the task path, the file size and how it
// ended. Runs as a task of its own; nothing waits for it.
using TaskOwnerListener =
    std::function<Task<void>(TaskOwner owner, std::string task_path, std::uint64_t size, TaskEnd end)>;
void set_task_owner_listener(TaskOwnerListener listener);
// Starts the listener for one ended task; nothing without a listener.
void notify_task_owner(TaskOwner owner, std::string task_path, std::uint64_t size, TaskEnd end);

}  // namespace cloudapi::transfers::queue
