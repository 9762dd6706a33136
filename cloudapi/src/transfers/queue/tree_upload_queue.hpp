// The transfer queue as the file tree calls it (see vfs/upload_queue.hpp).
#pragma once

#include "vfs/upload_queue.hpp"

namespace cloudapi::transfers::queue {

using kit::Task;
using kit::VoidResult;
using vfs::UploadQueue;
using vfs::entry::EntryPtr;
using vfs::fs::ProcessInfo;

class TransferManager;

// Every call goes to the process-wide queue, built on its first use as
// before.
class TreeUploadQueue : public UploadQueue {
public:
    Task<VoidResult> add_upload_and_save(EntryPtr entry, ProcessInfo process, bool skip_delay) override;
    void remove_tasks_of_entry(std::string_view entry_id, bool dump_now) override;
    void save_upload_info(std::string_view entry_id) override;
    Task<void> on_deleted(std::string path) override;
    void on_renamed(std::string_view old_path, std::string_view new_path) override;
};

}  // namespace cloudapi::transfers::queue
