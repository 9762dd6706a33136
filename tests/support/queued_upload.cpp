#include "support/queued_upload.hpp"

#include <memory>
#include <string>

#include "transfers/queue/transfer_queue.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::testing {

TransferTaskPtr queue_upload(std::string_view path, EntryPtr entry) {
    const VPath target(path);
    UploadTask record;
    record.source = UploadSource{UploadSource::SourcePath, "/nonexistent/" + entry->get_id()};
    record.parent_path = target.parent().str();
    record.name = std::string(target.file_name());
    record.size = entry->get_size();
    auto task = std::make_shared<TransferTask>(ProcessInfo{}, TaskKind::Upload, std::move(record),
                                               std::move(entry), TaskStatus::Pause, 0);
    transfer_queue().insert_transfer_task(task);
    return task;
}

}  // namespace cloudapi::testing
