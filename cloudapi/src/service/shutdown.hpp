// The one orderly end of the serving process, after a stop (exit code 0) or
// for a restart through the supervisor (127).
#pragma once

#include <vector>

#include "kit/core_error.hpp"
#include "drives/mount_manager.hpp"
#include "kit/task.hpp"

namespace cloudapi::service {

using drives::MountPointEvent;
using kit::Task;
using kit::VoidResult;

// Asks the background work to stop: the downloads (awaited, with a limit)
// and the upload queue's scheduler.
Task<void> stop_background_services();

// Unmounts every mounted drive and announces each unmount to the push
// subscribers; the events, in table order.
Task<std::vector<MountPointEvent>> unmount_and_announce_drives();

// Writes the upload queue, the file properties and the API tokens to their
// files. Every store is tried; the first failure is returned after all.
Task<VoidResult> flush_stores();

// Stops the background work, signs out of the account service, unmounts
// the drives, writes every store and the log files and ends the process
// with `exit_code`. Never returns. A second call while one runs waits for
// that one to end the process.
Task<void> shutdown_system(int exit_code);

}  // namespace cloudapi::service
