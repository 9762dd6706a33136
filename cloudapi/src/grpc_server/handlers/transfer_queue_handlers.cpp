/*
 * Reports on running downloads and queued uploads, and cancels, pauses or resumes uploads.
 * Downloads are read from the downloader table and the open file table, uploads from the transfer
 * queue. The control calls share one path: selected takes a snapshot of the queue and picks either
 * the whole of it or the tasks named by the request's keys, then the operation is applied task by
 * task. They reply with an empty message, so a key without a task is not reported to the client.
 */
#include "grpc_server/handlers/transfer_queue_handlers.hpp"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include <mutex>
#include <unordered_map>

#include "transfers/download/download_error.hpp"
#include "transfers/download/downloader_table.hpp"
#include "vfs/fh_table.hpp"
#include "vfs/fs/process_log.hpp"
#include "grpc_server/handler_support.hpp"
#include "grpc_server/transfer_messages.hpp"
#include "http_client/http_client.hpp"
#include "transfers/queue/task_control.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "kit/utf8.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::grpc_server::handlers {

using http_client::http_client_pool;
using kit::Task;
using kit::VPath;
using kit::current_speed;
using kit::utf8_lossy;
using transfers::download::DownloaderPtr;
using transfers::download::download_error_form;
using transfers::download::downloaders;
using transfers::download::fmt_downloader;
using transfers::queue::TaskStatus;
using transfers::queue::TransferManager;
using transfers::queue::TransferTaskPtr;
using transfers::queue::cancel_transfer_task;
using transfers::queue::transfer_queue;
using vfs::OpenFile;
using vfs::get_file_system;
using vfs::fs::ProcessInfo;
using vfs::fs::get_process_name;

namespace {

using Snapshot = std::vector<std::pair<std::string, TransferTaskPtr>>;

CallResult empty_queue_reply() { return reply_with(google::protobuf::Empty()); }

// The tasks of the snapshot named by the keys, in the keys' order; keys
// without a task are skipped.
std::vector<TransferTaskPtr> named_tasks(const Snapshot& snapshot,
                                         const google::protobuf::RepeatedPtrField<std::string>& keys) {
    // The map spares a search of the whole snapshot for each key. A key repeated in the request
    // yields its task again.
    std::unordered_map<std::string, TransferTaskPtr> by_key(snapshot.begin(), snapshot.end());
    std::vector<TransferTaskPtr> tasks;
    for (const auto& key : keys) {
        if (auto it = by_key.find(key); it != by_key.end()) tasks.push_back(it->second);
    }
    return tasks;
}

std::vector<TransferTaskPtr> all_tasks(const Snapshot& snapshot) {
    std::vector<TransferTaskPtr> tasks;
    for (const auto& [key, task] : snapshot) tasks.push_back(task);
    return tasks;
}

// The request is read as a key list only when `all` is false, so calls for the whole queue never
// look into their message.
std::vector<TransferTaskPtr> selected(const CallRequest& call, bool all) {
    const auto snapshot = transfer_queue().snapshot();
    if (all) return all_tasks(snapshot);
    return named_tasks(snapshot, request_of<tavrin::MultpleUploadFileKeyRequest>(call).keys());
}

Task<CallResult> all_tasks_count(CallRequest) {
    co_return reply_with(task_count_message());
}

Task<CallResult> download_count(CallRequest) {
    google::protobuf::UInt32Value reply;
    reply.set_value(static_cast<std::uint32_t>(downloaders().size()));
    co_return reply_with(std::move(reply));
}

Task<CallResult> upload_count(CallRequest) {
    google::protobuf::UInt32Value reply;
    reply.set_value(static_cast<std::uint32_t>(transfer_queue().get_task_count()));
    co_return reply_with(std::move(reply));
}

Task<CallResult> download_list(CallRequest) {
    tavrin::DownloadFileListResult reply;
    reply.set_download_speed(current_speed(http_client_pool().download_throttler()));
    std::vector<DownloaderPtr> active;
    // Pointers are copied out first, so that the locks and the open file lookups below come after
    // the table walk instead of inside its callback.
    downloaders().for_each(
        [&](const VPath&, const DownloaderPtr& downloader) { active.push_back(downloader); });
    auto& fs = *get_file_system();
    for (const DownloaderPtr& downloader : active) {
        auto& info = *reply.add_download_files();
        const std::string path = downloader->entry.get_path();
        info.set_file_path(utf8_lossy(path));
        info.set_download_size(downloader->download_size);
        {
            // The two locks are taken one after the other in separate scopes and are never held
            // together here. Size and session count may therefore belong to slightly different
            // moments.
            std::lock_guard lock(downloader->buffer_mutex);
            info.set_stat_bytes(downloader->buffer.used_bytes);
        }
        {
            std::lock_guard lock(downloader->sessions_mutex);
            info.set_stat_count(static_cast<std::uint32_t>(downloader->sessions.size()));
        }
        std::vector<ProcessInfo> processes;
        // A download is linked to its processes by path: every open handle on the same path adds
        // one, so a process with two handles is listed twice. Names are looked up only after the
        // walk has ended.
        fs.fh_table.for_each([&](std::uint64_t, const OpenFile& open) {
            if (open.entry && open.entry->get_path() == path) processes.push_back(open.process);
        });
        for (const ProcessInfo& process : processes) {
            info.add_processes(get_process_name(fs, process) + "(" + std::to_string(process.pid) + ")");
        }
        info.set_state(utf8_lossy(fmt_downloader(*downloader)));
        // The error field is left unset while the downloader has no last error.
        if (const auto error = downloader->last_download_error.get()) {
            info.set_error(utf8_lossy(download_error_form(*error)));
        }
    }
    co_return reply_with(std::move(reply));
}

Task<CallResult> upload_list(CallRequest call) {
    const auto& request = request_of<tavrin::GetUploadFileListRequest>(call);
    tavrin::UploadFileListResult reply;
    TransferManager& queue = transfer_queue();
    std::vector<TransferTaskPtr> page;
    // With get_all the filter and the paging fields are ignored.
    if (request.get_all()) {
        page = all_tasks(queue.snapshot());
    } else {
        // Pages count from 0: with 20 items per page, page 2 skips 40 matches and holds matches 41
        // to 60. Widening before the multiplication keeps a large page number from overflowing 32
        // bits.
        const std::uint64_t skip = std::uint64_t{request.items_per_page()} * request.page_number();
        std::uint64_t kept = 0;
        queue.for_each_task([&](const std::string& key, const TransferTaskPtr& task) {
            // The filter is a case-sensitive part of the task's key, and an empty one matches
            // every key. Tasks that fail it are not counted in `kept`, so pages are cut from the
            // matches alone.
            if (key.find(request.filter()) == std::string::npos) return;
            if (kept >= skip && page.size() < request.items_per_page()) page.push_back(task);
            ++kept;
        });
    }
    for (const TransferTaskPtr& task : page) {
        *reply.add_upload_files() = upload_file_message(task->build_upload_file_row());
    }
    // The totals cover the whole queue, whatever filter or page was asked for. They come from a
    // second walk, so a task may have been added or have ended since the page was collected.
    std::uint64_t total_bytes = 0;
    std::uint64_t transferred = 0;
    queue.for_each_task([&](const std::string&, const TransferTaskPtr& task) {
        total_bytes += task->get_task_file_size();
        // A task still in Preprocessing counts with its size but not with its progress: with tasks
        // of 100 and 50 bytes, the second preprocessing, the total is 150 and only the first adds
        // transferred bytes.
        if (!task->get_task_status().is(TaskStatus::Preprocessing)) {
            transferred += task->get_transferred_size();
        }
    });
    reply.set_total_count(static_cast<std::uint32_t>(queue.get_task_count()));
    reply.set_total_bytes(total_bytes);
    reply.set_transferred_bytes(transferred);
    reply.set_upload_speed(current_speed(http_client_pool().upload_throttler()));
    co_return reply_with(std::move(reply));
}

Task<CallResult> cancel(CallRequest call, bool all) {
    // The tasks are chosen once, before the first cancellation, so changes to the queue meanwhile
    // do not disturb the loop, and tasks added later are not cancelled. Each cancellation is
    // awaited before the next begins.
    for (TransferTaskPtr task : selected(call, all)) co_await cancel_transfer_task(std::move(task));
    co_return empty_queue_reply();
}

Task<CallResult> pause(CallRequest call, bool all) {
    // A plain call without awaiting; the reply says that pausing was requested for the chosen
    // tasks, not how each one responded.
    for (const TransferTaskPtr& task : selected(call, all)) task->pause_task();
    co_return empty_queue_reply();
}

// Paused tasks go back to their status before the pause, and tasks in
// FatalError (refused or not) start again from the beginning; a running,
// waiting or ended task is never set back to a status that would start it
// again.
Task<CallResult> resume(CallRequest call, bool all) {
    for (const TransferTaskPtr& task : selected(call, all)) task->resume_task();
    co_return empty_queue_reply();
}

}  // namespace

void register_transfer_queue_handlers(Service& service) {
    service.add_unary("GetAllTasksCount", all_tasks_count);
    service.add_unary("GetDownloadFileCount", download_count);
    service.add_unary("GetDownloadFileList", download_list);
    service.add_unary("GetUploadFileCount", upload_count);
    service.add_unary("GetUploadFileList", upload_list);
    // The All and the keyed variant of an operation share one coroutine; the lambdas only fix its
    // `all` argument, which must agree with the message type of the registered call.
    service.add_unary("CancelAllUploadFiles", [](CallRequest call) { return cancel(std::move(call), true); });
    service.add_unary("CancelUploadFiles", [](CallRequest call) { return cancel(std::move(call), false); });
    service.add_unary("PauseAllUploadFiles", [](CallRequest call) { return pause(std::move(call), true); });
    service.add_unary("PauseUploadFiles", [](CallRequest call) { return pause(std::move(call), false); });
    service.add_unary("ResumeAllUploadFiles", [](CallRequest call) { return resume(std::move(call), true); });
    service.add_unary("ResumeUploadFiles", [](CallRequest call) { return resume(std::move(call), false); });
}

}  // namespace cloudapi::grpc_server::handlers
