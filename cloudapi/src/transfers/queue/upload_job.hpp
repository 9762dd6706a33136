// The upload job of one task in Inqueue, and the one failure rule that the
// upload job and the preprocessing step share.
#pragma once

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "kit/task.hpp"

namespace cloudapi::transfers::queue {

using kit::CoreError;
using kit::Result;
using kit::Task;
using vfs::entry::EntryPtr;

// Makes sure the destination entry exists, opens the file for the process
// that wrote it, runs the storage's upload with entry, handle and task,
// closes the handle and records the outcome as the task's status. A task
// that is not Inqueue when the job starts is left as it is.
Task<void> run_upload_job(TransferTaskPtr task);

// A copy's destination `found` at its task path, before anything is
// uploaded: a file that is not this copy's own placeholder (or the sealed
// file its preprocessing made in an encrypted folder) stays unless the
// copy's owner replaces it (a backup that overwrites removes it), else the
// task ends Skipped; a folder there is FatalError. True: go on.
Task<bool> settle_copy_destination(const TransferTaskPtr& task, const Result<EntryPtr>& found);

// The next status after a failed attempt. A failure never deletes the
// source of an upload of written content: after NotFound (or a not-found
// I/O error) the task's own source is checked, and only when it is gone (the
// entry's temporary file, the record's source file, a copy's source path)
// is the task cancelled, without counting. Otherwise one more failure is
// counted, and the fifth gives FatalError with the error's display text; an
// UploadError of the fatal kind sends the task back to preprocessing; any
// other error gives Error with the display text.
Task<void> handle_upload_error(TransferTaskPtr task, CoreError error);

}  // namespace cloudapi::transfers::queue
