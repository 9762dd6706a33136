/*
 * Routes the transfer queue's report of an ended copy to the job that queued it. The owner's kind
 * picks the handler to await, and a report of another kind is dropped. A second hook, which
 * replaces copies, goes straight to the backup code.
 */
#include "jobs/task_owner_listener.hpp"

#include <mutex>

#include "jobs/backup/backup_to.hpp"
#include "jobs/backup/copy_result.hpp"
#include "jobs/system_tasks.hpp"
#include "transfers/queue/copy_replacement.hpp"
#include "transfers/queue/task_control.hpp"

namespace cloudapi::jobs {

using kit::Task;
using transfers::queue::TaskEnd;
using transfers::queue::TaskOwner;
using transfers::queue::set_copy_replacer;
using transfers::queue::set_task_owner_listener;

namespace {

Task<void> on_task_end(TaskOwner owner, std::string task_path, std::uint64_t size, TaskEnd end) {
    if (owner.kind == TaskOwner::SystemTask) {
        // For a system task, owner.first is its key in the task table and task_path is the copy
        // key.
        co_await on_upload_complete(std::move(owner.first), std::move(task_path), size, end);
    } else if (owner.kind == TaskOwner::Backup) {
        co_await backup::record_backup_copy_result(std::move(owner.first), std::move(owner.second),
                                                   std::move(task_path), size, end);
    }
}

}  // namespace

void install_task_owner_listener() {
    static std::once_flag once;
    // call_once makes a concurrent caller wait until both hooks are set.
    std::call_once(once, [] {
        set_task_owner_listener(on_task_end);
        set_copy_replacer(backup::replace_for_backup_copy);
    });
}

}  // namespace cloudapi::jobs
