// Gives a destination entry rebuilt from a saved upload record the bytes
// the record names: its local file, its inline content (with the content's
// size, so the upload sends all of it) or the entry it links to. The
// queue's restore and the file system's destination builder share it.
#pragma once

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "kit/task.hpp"

namespace cloudapi::transfers::queue {

using kit::Task;
using kit::VoidResult;
using vfs::entry::Entry;

// NotFound when the local file or the linked entry is gone.
Task<VoidResult> attach_upload_source(const Entry& entry, const UploadTask& record);

}  // namespace cloudapi::transfers::queue
