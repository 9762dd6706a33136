// Backing up one source path: per destination folder, decide whether a
// copy is needed (missing, or older or of another size), apply the replace
// rule to what is there, and queue the copy in the transfer queue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jobs/backup/records.hpp"
#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "kit/task.hpp"

namespace cloudapi::jobs::backup {

using kit::Task;
using kit::VoidResult;
using transfers::queue::TaskOwner;
using vfs::entry::EntryPtr;

// The path to every destination of the backup (disabled ones too), each at
// the path's folder relative to the source. NotFound when the path is not
// below the source.
Task<VoidResult> backup_to_all(const Backup& backup, std::string path, std::uint64_t size, bool is_folder,
                               bool skip_if_queued);

// The path to each of `dest_folders`. Fails at the first destination
// folder that cannot be made or listed.
Task<VoidResult> backup_to(std::string path, std::vector<std::string> dest_folders, const Backup& backup,
                           bool same_file_test, bool skip_if_queued);

// The queue's decision for a backup's copy whose destination file exists:
// under Overwrite the old file is removed right before the upload starts,
// so the destination is never left without its old file while the copy
// waits. False (the copy is skipped) for other rules and other owners.
Task<bool> replace_for_backup_copy(TaskOwner owner, EntryPtr existing);

// The name a replaced version gets in the history folder: the local time
// as 17 digits, then the old name's extension, if it has one.
std::string version_name(std::string_view old_name, std::chrono::system_clock::time_point now);

}  // namespace cloudapi::jobs::backup
