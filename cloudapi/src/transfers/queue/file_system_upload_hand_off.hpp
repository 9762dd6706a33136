// The file system's share of an upload: the preprocessing job (destination
// check of a copy, the destination entry, a rapid upload), building the
// destination entry of a task that has none, and putting the tree and its
// caches in order when an upload ends.
#pragma once

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/fs/process_info.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "transfers/queue/upload_hand_off.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs {
class VirtualFileSystem;
}  // namespace cloudapi::vfs

namespace cloudapi::transfers::queue {

using vfs::VirtualFileSystem;
using vfs::fs::ProcessInfo;

using kit::Result;
using kit::Task;
using kit::VoidResult;
using vfs::entry::EntryPtr;

// The job of a task in WaitingforPreprocessing; every outcome goes into the
// task's status (Finish after a rapid upload, Inqueue when the content has
// to be sent, Skipped, FatalError, or the queue's failure rule). A task in
// any other status is left as it is.
Task<void> run_preprocess_job(VirtualFileSystem& fs, TransferTaskPtr task);

// The destination entry of a task: the entry already at the destination,
// else a new one under the destination folder (created when missing), with
// its content source, stored name, shadow id and upload state restored. It
// joins its folder's cached listing (in memory) and the path index, except
// for copies and names ending in "qlmrfile", which show once uploaded.
Task<Result<EntryPtr>> prepare_upload_destination(VirtualFileSystem& fs, ProcessInfo process,
                                                  UploadTask record);

// After an upload ended: the path leaves the path index; a file never
// uploaded leaves its folder's cached listing, an uploaded one (its
// decrypted view when it has one) joins it; the entry ends its local side.
// The failure of an upload that could not be put under the entry's name.
Task<VoidResult> complete_upload_and_update_cache(VirtualFileSystem& fs, EntryPtr entry, bool uploaded);

// What the transfer queue calls of the file system.
class FileSystemUploadHandOff : public UploadHandOff {
public:
    Task<void> run_preprocess_job(TransferTaskPtr task) override;
    Task<Result<EntryPtr>> find_by_path(std::string path) override;
    Task<Result<EntryPtr>> prepare_upload_destination(ProcessInfo process,
                                                      UploadTask record) override;
    Task<Result<std::uint64_t>> open_entry_handle(EntryPtr entry, ProcessInfo process) override;
    Task<VoidResult> close_file_handle(std::uint64_t fh) override;
    Task<VoidResult> complete_upload_and_update_cache(EntryPtr entry, bool completed) override;
    void show_restored_entry(const EntryPtr& folder, const EntryPtr& entry) override;
    void send_created_event(std::string path, bool made_by_program) override;
};

// Start-up: gives the transfer queue the file system's hand-off.
void install_upload_hand_off();

}  // namespace cloudapi::transfers::queue
