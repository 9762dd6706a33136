// Where the transfer queue's reports of ended copies go: a copy queued by a
// folder-copy task reports to that task, a copy queued by a backup to the
// backup.
#pragma once

namespace cloudapi::jobs {

// Registers the listener with the transfer queue; idempotent.
void install_task_owner_listener();

}  // namespace cloudapi::jobs
