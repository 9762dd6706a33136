/*
 * Passes the file tree's upload calls on to the queue that transfer_queue() returns, and keeps no
 * state of its own.
 */
#include "transfers/queue/tree_upload_queue.hpp"

#include <utility>

#include "transfers/queue/add_upload.hpp"
#include "transfers/queue/transfer_queue.hpp"

namespace cloudapi::transfers::queue {

using kit::Task;
using kit::VoidResult;
using vfs::entry::EntryPtr;
using vfs::fs::ProcessInfo;

Task<VoidResult> TreeUploadQueue::add_upload_and_save(EntryPtr entry, ProcessInfo process,
                                                bool skip_delay) {
    // Returns the queue's own task without awaiting it, so this is a plain function and adds no
    // coroutine; a failure reaches the caller unchanged.
    return add_upload_task_and_save(transfer_queue(), std::move(entry), std::move(process),
                                    skip_delay);
}

void TreeUploadQueue::remove_tasks_of_entry(std::string_view entry_id, bool dump_now) {
    transfer_queue().remove_transfer_task(entry_id, dump_now);
}

void TreeUploadQueue::save_upload_info(std::string_view entry_id) {
    transfer_queue().update_upload_info_in_db(entry_id);
}

Task<void> TreeUploadQueue::on_deleted(std::string path) {
    // The path is moved along, which leaves the deletion's task independent of this function's
    // parameter.
    return transfer_queue().on_deleted(std::move(path));
}

void TreeUploadQueue::on_renamed(std::string_view old_path, std::string_view new_path) {
    transfer_queue().on_renamed(old_path, new_path);
}

}  // namespace cloudapi::transfers::queue
