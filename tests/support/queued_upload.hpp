// Queues an upload task for an entry under a given task path, without the
// local temporary file that a real written file brings: for tests that only
// watch how the queue follows the entry (renames, deletes, saved state).
#pragma once

#include <string_view>

#include "vfs/entry/entry.hpp"
#include "transfers/queue/transfer_task.hpp"

namespace cloudapi::testing {

using cloudapi::transfers::queue::TransferTaskPtr;
using cloudapi::vfs::entry::EntryPtr;

// The queued task; its record names `path`'s folder and last component.
TransferTaskPtr queue_upload(std::string_view path, EntryPtr entry);

}  // namespace cloudapi::testing
