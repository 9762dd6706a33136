// Queueing the copy of one file of the virtual tree into a destination
// folder: the queue's job reads the source and uploads it through the
// destination's storage. Folder-copy tasks and backups queue their files
// this way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/core_error.hpp"
#include "transfers/queue/transfer_task.hpp"

namespace cloudapi::transfers::queue {

using kit::Result;

class TransferManager;

struct FileCopyRequest {
    std::string source_path;
    std::uint64_t size = 0;
    std::string dest_folder;
    // The queue starts the copy no earlier than this many seconds after it
    // was queued.
    std::uint64_t delay_secs = 0;
    // When a task for the same destination file is queued, leave it and
    // queue nothing.
    bool skip_if_queued = false;
    // Told when the copy ends (a folder-copy task or a backup).
    std::optional<TaskOwner> owner;
    // The copy starts paused.
    bool paused = false;
};

// The task path of the new (or, with skip_if_queued, the already queued)
// copy. NotFound "source file name not found" when the source path has no
// final name. A task queued for the same destination file earlier is
// replaced and its job stopped. Waits only for the queue's locks.
Result<std::string> add_file_copy_task(TransferManager& manager, FileCopyRequest request);

}  // namespace cloudapi::transfers::queue
