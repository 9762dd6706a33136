// Turning a file whose content was written locally into a queued upload.
#pragma once

#include "vfs/entry/entry.hpp"
#include "vfs/fh_table.hpp"
#include "kit/task.hpp"

namespace cloudapi::transfers::queue {

using kit::Task;
using kit::VoidResult;
using vfs::entry::EntryPtr;
using vfs::fs::ProcessInfo;

class TransferManager;

// Queues the upload of a written entry (for a file in an unlocked encrypted
// folder, of the stored encrypted entry it stands for) attributed to
// `process`: earlier tasks of the entry are dropped, the record is stored
// under the task path and the task goes to the end of the queue. The
// entry's resumable-upload state is dropped: the new task starts from the
// beginning, never from what an earlier upload of other bytes left. It may
// start after the setting `upload_delay_secs`, or at once with
// `skip_delay`. An ignored extension queues the task as Ignored. Failures
// (no local temporary file, no parent) are logged; no task is made then.
void add_upload_task(TransferManager& manager, const EntryPtr& entry, const ProcessInfo& process,
                     bool skip_delay);

// add_upload_task, returning once the upload store's file holds the new
// record: a close or flush that queues an upload reports success only when
// a crash can no longer lose the content. The store's file is written once
// for all the records queued meanwhile. A failed write is logged and is the
// result (InsufficientStorage when the disk is full); the task stays queued
// and a later write of the store may still keep it.
Task<VoidResult> add_upload_task_and_save(TransferManager& manager, EntryPtr entry, ProcessInfo process,
                                    bool skip_delay);

}  // namespace cloudapi::transfers::queue
