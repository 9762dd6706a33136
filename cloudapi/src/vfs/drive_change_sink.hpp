// Where the changes of the tree reach the mounted drives: the mount table
// sets the sink of its drives' queues, the change dispatcher hands every
// change that did not come from a drive to it.
#pragma once

#include <functional>
#include <memory>

#include "vfs/change_events.hpp"

namespace cloudapi::vfs {

// Appends a copy of the event to the pending-change queue of every mounted
// drive whose mount covers a path of the event.
using DriveChangeSink = std::function<void(const ChangeEvent& event)>;

// The mount manager gives the dispatcher its drives' queues (empty: none).
void set_drive_change_sink(DriveChangeSink sink);

// The sink set last, or null.
std::shared_ptr<const DriveChangeSink> drive_change_sink();

}  // namespace cloudapi::vfs
