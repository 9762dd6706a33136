// What the file tree asks of the upload queue: queue the upload of a file
// written locally, and keep the queued tasks in step with the tree when
// entries are changed, deleted or moved. The queue lives above the tree,
// so the tree holds this interface and the transfers install theirs at
// start-up through link_file_tree, which the service and every test and
// benchmark program that builds a tree call first; a call before that is a
// wiring fault of the program and ends it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kit/task.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/fs/process_info.hpp"

namespace cloudapi::vfs {

using kit::Task;
using kit::VoidResult;
using entry::EntryPtr;
using fs::ProcessInfo;

class UploadQueue {
public:
    virtual ~UploadQueue() = default;

    // Queues the upload of a written entry on behalf of `process` and
    // returns once the queue's store holds its record; `skip_delay` starts
    // it without the upload delay. A record the store could not keep is an
    // error (InsufficientStorage when its disk is full).
    virtual Task<VoidResult> add_upload_and_save(EntryPtr entry, ProcessInfo process,
                                           bool skip_delay) = 0;
    // Drops the tasks of the entry with this id (its content changed or
    // could not be written); with `dump_now` the store is written at once.
    virtual void remove_tasks_of_entry(std::string_view entry_id, bool dump_now) = 0;
    // Stores the resumable-upload state of the entry with this id in its
    // task's record.
    virtual void save_upload_info(std::string_view entry_id) = 0;
    // Cancels every task at or under `path`.
    virtual Task<void> on_deleted(std::string path) = 0;
    // Moves every task at or under `old_path` to the same place under
    // `new_path`.
    virtual void on_renamed(std::string_view old_path, std::string_view new_path) = 0;
};

// The installed queue.
UploadQueue& upload_queue();
// Start-up: installs the queue the tree calls; it must outlive every call.
void set_upload_queue(UploadQueue& queue);

}  // namespace cloudapi::vfs
