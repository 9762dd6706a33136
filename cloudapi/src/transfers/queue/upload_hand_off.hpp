// What the transfer queue needs of the virtual file system to run a task:
// the preprocessing step, finding and preparing destinations, opening the
// file for the process that wrote it, and putting the tree and its caches in
// order when an upload ends. The file system installs its implementation at
// start-up; without one, the scheduler starts no jobs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "kit/task.hpp"

namespace cloudapi::transfers::queue {

using kit::Result;
using kit::Task;
using kit::VoidResult;
using vfs::entry::EntryPtr;
using vfs::fs::ProcessInfo;

class UploadHandOff {
public:
    virtual ~UploadHandOff() = default;

    // The preprocessing step of a task in WaitingforPreprocessing: sets
    // Preprocessing, prepares the destination, and ends the task in Inqueue,
    // Finish or Skipped, or hands its failure to handle_upload_error.
    virtual Task<void> run_preprocess_job(TransferTaskPtr task) = 0;
    // The entry at a virtual path.
    virtual Task<Result<EntryPtr>> find_by_path(std::string path) = 0;
    // Creates the missing destination folders and the destination entry of
    // a task that has none.
    virtual Task<Result<EntryPtr>> prepare_upload_destination(ProcessInfo process,
                                                              UploadTask record) = 0;
    // Opens the file for reading into the handle table on behalf of
    // `process` (the process black list applies) and gives its handle.
    virtual Task<Result<std::uint64_t>> open_entry_handle(EntryPtr entry, ProcessInfo process) = 0;
    virtual Task<VoidResult> close_file_handle(std::uint64_t fh) = 0;
    // Ends the local side of an upload: with `completed` the entry joins its
    // folder's cached listing; without, the unfinished upload is discarded.
    // The failure of a completed upload that could not be put under the
    // entry's name, which keeps its local copy.
    virtual Task<VoidResult> complete_upload_and_update_cache(EntryPtr entry, bool completed) = 0;
    // Makes a restored entry visible under its folder (cached listing and
    // path index).
    virtual void show_restored_entry(const EntryPtr& folder, const EntryPtr& entry) = 0;
    // A created-file change event for a finished upload.
    virtual void send_created_event(std::string path, bool made_by_program) = 0;
};

// The installed hand-off, or null.
std::shared_ptr<UploadHandOff> get_upload_hand_off();
void set_upload_hand_off(std::shared_ptr<UploadHandOff> hand_off);

}  // namespace cloudapi::transfers::queue
