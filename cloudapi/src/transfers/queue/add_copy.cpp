/*
 * Turns a copy request into a queued transfer task. The source's last path component becomes the
 * file's name in the destination folder, and the task built from it supplies the task path that
 * identifies the copy. That path is returned whether the task is queued or dropped for one already
 * there. A queued task is also announced to the listeners.
 */
#include "transfers/queue/add_copy.hpp"

#include <memory>
#include <utility>

#include "vfs/fs/process_info.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::transfers::queue {

using kit::ErrorKind;
using kit::Result;
using kit::VPath;
using kit::fail;
using vfs::fs::new_process_info;

Result<std::string> add_file_copy_task(TransferManager& manager, FileCopyRequest request) {
    const VPath source(request.source_path);
    const auto& parts = source.components();
    // A path such as "/a/b.txt" gives the name "b.txt"; the root has no components, and a trailing
    // ".." names no file.
    if (parts.empty() || parts.back() == "..") {
        return fail(ErrorKind::NotFound, "source file name not found");
    }

    UploadTask record;
    record.source = UploadSource{UploadSource::RemotePath, request.source_path};
    record.parent_path = request.dest_folder;
    record.name = parts.back();
    record.size = request.size;
    record.owner = std::move(request.owner);

    const TaskStatus status =
        request.paused ? TaskStatus(TaskStatus::Pause) : TaskStatus(TaskStatus::WaitingforPreprocessing);
    auto task = std::make_shared<TransferTask>(new_process_info("upload"), TaskKind::Copy,
                                               std::move(record), nullptr, status,
                                               request.delay_secs,
                                               TaskStatus(TaskStatus::WaitingforPreprocessing));
    std::string task_path = task->get_task_path();

    // The task is built before this check because its task path is what gets compared. When a
    // match is found the new task is simply dropped: it was neither inserted nor published.
    if (request.skip_if_queued) {
        bool queued = false;
        manager.for_each_task([&](const std::string&, const TransferTaskPtr& held) {
            queued = queued || held->get_task_path() == task_path;
        });
        if (queued) return task_path;
    }
    // The row is taken before the task is moved into the queue, as the pointer is empty
    // afterwards. The count is read after the insertion, so it reflects the queue with this task
    // in it.
    UploadFileRow row = task->build_upload_file_row();
    manager.insert_transfer_task(std::move(task));
    manager.publish(UploadQueueUpdate{{std::move(row)}, manager.get_task_count()});
    return task_path;
}

}  // namespace cloudapi::transfers::queue
