/*
 * Builds a paused upload task from a path and an entry and puts it in the shared transfer queue.
 */
#include "support/queued_upload.hpp"

#include <memory>
#include <string>

#include "transfers/queue/transfer_queue.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::testing {

using cloudapi::kit::VPath;
using cloudapi::transfers::queue::TaskKind;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::transfers::queue::TransferTask;
using cloudapi::transfers::queue::TransferTaskPtr;
using cloudapi::transfers::queue::UploadSource;
using cloudapi::transfers::queue::UploadTask;
using cloudapi::transfers::queue::transfer_queue;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::fs::ProcessInfo;

// The entry must not be null, as its id and size are read here.
TransferTaskPtr queue_upload(std::string_view path, EntryPtr entry) {
    const VPath target(path);
    UploadTask record;
    // The source is only a made-up path ending in the entry's id; no file is created for it.
    record.source = UploadSource{UploadSource::SourcePath, "/nonexistent/" + entry->get_id()};
    record.parent_path = target.parent().str();
    record.name = std::string(target.file_name());
    record.size = entry->get_size();
    // The record and the entry are moved away here, so everything taken from the entry must be
    // read above.
    auto task = std::make_shared<TransferTask>(ProcessInfo{}, TaskKind::Upload, std::move(record),
                                               std::move(entry), TaskStatus::Pause, 0);
    // The caller gets the same task that was queued, so it can watch its changes directly.
    transfer_queue().insert_transfer_task(task);
    return task;
}

}  // namespace cloudapi::testing
