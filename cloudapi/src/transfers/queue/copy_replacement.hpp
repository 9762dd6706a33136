// Whether a copy may replace the file already at its destination: the
// copy's owner decides (a backup that overwrites removes the old file
// right before its copy's upload starts). Without a decider, or when it
// declines, the copy is skipped.
#pragma once

#include <functional>

#include "vfs/entry/entry.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "kit/task.hpp"

namespace cloudapi::transfers::queue {

using kit::Task;
using vfs::entry::EntryPtr;

// True when the existing file is gone and the copy may go on.
using CopyReplacer = std::function<Task<bool>(TaskOwner owner, EntryPtr existing)>;
void set_copy_replacer(CopyReplacer replacer);
Task<bool> replace_copy_target(TaskOwner owner, EntryPtr existing);

}  // namespace cloudapi::transfers::queue
