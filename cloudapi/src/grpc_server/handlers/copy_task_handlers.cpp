/*
 * Lets a client list and steer the folder-copy tasks kept in the shared system task table. A task
 * is addressed by its source and destination paths together, which lookup turns into the table's
 * key. Cancel and pause act on two levels: they change the task's own state and then the file
 * transfers that belong to it. Listing turns each task into a message, and clearing drops the
 * finished ones from the table.
 */
#include "grpc_server/handlers/copy_task_handlers.hpp"

#include <google/protobuf/empty.pb.h>

#include "grpc_server/handler_support.hpp"
#include "grpc_server/timestamp.hpp"
#include "jobs/system_task_control.hpp"
#include "jobs/system_tasks.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "kit/utf8.hpp"

namespace cloudapi::grpc_server::handlers {

using jobs::SystemTaskError;
using jobs::SystemTaskPtr;
using jobs::SystemTaskStatus;
using jobs::WalkCounters;
using jobs::WalkthroughFolder;
using jobs::cancel_copy_task_transfers;
using jobs::format_system_task_key;
using jobs::system_tasks;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::fail;
using kit::utf8_lossy;
using transfers::queue::TransferTaskPtr;
using transfers::queue::transfer_queue;

namespace {

CallResult empty_reply() { return reply_with(google::protobuf::Empty()); }

// Both paths must match the ones the task was stored under, as they form one key; an unknown pair
// gives NotFound.
Result<SystemTaskPtr> lookup(const std::string& source, const std::string& dest) {
    auto task = system_tasks().get(format_system_task_key(source, dest));
    if (!task) return fail(ErrorKind::NotFound, "Task not found");
    return *task;
}

tavrin::CopyTask copy_task_message(const WalkthroughFolder& task) {
    tavrin::CopyTask message;
    message.set_task_type(task.delete_source ? tavrin::CopyTask::Move : tavrin::CopyTask::Copy);
    message.set_source_path(utf8_lossy(task.source.path));
    message.set_dest_path(utf8_lossy(task.dest_path));
    // The number is carried over by a cast, so both enums must give the same value to the same
    // status.
    message.set_status(static_cast<tavrin::CopyTask::CopyTaskStatus>(task.status()));
    const WalkCounters& counters = task.counters;
    // Each counter is loaded separately while the task may still be running, so one message can
    // mix values from slightly different moments.
    message.set_folder_count(counters.total_folders.load());
    message.set_file_count(counters.total_files.load());
    message.set_failed_folder_count(counters.failed_folders.load());
    message.set_failed_file_count(counters.failed_files.load());
    message.set_finished_file_count(counters.finished_files.load());
    // Files the task counts as cancelled are reported in the failed_upload_count field.
    message.set_failed_upload_count(counters.cancelled_files.load());
    message.set_skipped_file_count(counters.skipped_files.load());
    message.set_total_size(counters.total_bytes.load());
    message.set_finished_size(counters.done_bytes.load());
    message.set_paused(task.is_paused());
    for (const SystemTaskError& error : task.errors()) {
        auto& timed = *message.add_messages();
        *timed.mutable_time() = timestamp_from_filetime(error.time);
        timed.set_message(utf8_lossy(error.message));
    }
    *message.mutable_start_time() = timestamp_from_filetime(task.created_time);
    // The finish time is left unset while the task has none, so a client can test for its
    // presence.
    if (const auto finished = task.finish_time()) {
        *message.mutable_finish_time() = timestamp_from_filetime(*finished);
    }
    return message;
}

Task<CallResult> get_copy_tasks(CallRequest) {
    std::vector<SystemTaskPtr> tasks;
    // Only the task pointers are gathered during the visit; the messages, which copy strings and
    // errors, are built after it has ended.
    system_tasks().for_each([&](const std::string&, const SystemTaskPtr& task) { tasks.push_back(task); });
    tavrin::CopyTasksResult reply;
    for (const SystemTaskPtr& task : tasks) *reply.add_copy_tasks() = copy_task_message(*task);
    co_return reply_with(std::move(reply));
}

Task<CallResult> cancel_copy_task(CallRequest call) {
    const auto& request = request_of<tavrin::CopyTaskRequest>(call);
    // The status is set to Cancelled before the transfers are cancelled, so code that checks the
    // task during the await already sees it. The result of cancelling the transfers is ignored,
    // and the client gets an empty reply either way.
    auto task = lookup(request.source_path(), request.dest_path());
    if (!task) co_return failed(task.error());
    (*task)->set_status(SystemTaskStatus::Cancelled);
    (void)co_await cancel_copy_task_transfers(*task);
    co_return empty_reply();
}

Task<CallResult> pause_copy_task(CallRequest call) {
    const auto& request = request_of<tavrin::PauseCopyTaskRequest>(call);
    auto task = lookup(request.source_path(), request.dest_path());
    if (!task) co_return failed(task.error());
    const bool pause = request.pause();
    // Asking for the state the task is already in changes nothing and leaves its transfers alone.
    if ((*task)->is_paused() == pause) co_return empty_reply();
    (*task)->set_paused(pause);
    for (const std::string& key : (*task)->pending_files()) {
        const TransferTaskPtr copy = transfer_queue().find(key);
        // A pending file may have no transfer in the queue under its key; it is skipped.
        if (!copy) continue;
        if (pause) {
            copy->pause_task();
        } else {
            copy->resume_task();
        }
    }
    co_return empty_reply();
}

Task<CallResult> restart_copy_task(CallRequest call) {
    const auto& request = request_of<tavrin::CopyTaskRequest>(call);
    auto task = lookup(request.source_path(), request.dest_path());
    if (!task) co_return failed(task.error());
    // This is not recursion: the two-argument function is a different one, found by
    // argument-dependent lookup from the task pointer.
    co_await restart_copy_task(*task, format_system_task_key(request.source_path(), request.dest_path()));
    co_return empty_reply();
}

Task<CallResult> remove_completed(CallRequest) {
    // Only the Finished status is cleared. A cancelled task, for instance, stays in the list.
    system_tasks().retain([](const std::string&, const SystemTaskPtr& task) {
        return task->status() != SystemTaskStatus::Finished;
    });
    co_return empty_reply();
}

}  // namespace

void register_copy_task_handlers(Service& service) {
    service.add_unary("GetCopyTasks", get_copy_tasks);
    service.add_unary("CancelCopyTask", cancel_copy_task);
    service.add_unary("PauseCopyTask", pause_copy_task);
    service.add_unary("RestartCopyTask", restart_copy_task);
    service.add_unary("RemoveCompletedCopyTasks", remove_completed);
}

}  // namespace cloudapi::grpc_server::handlers
