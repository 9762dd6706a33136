// A file whose content waits for its upload, with nothing of it at its
// storage yet, that took the name of a file stored there in one step: the
// stored object is still at the name, and the upload is what replaces it.
#pragma once

#include "kit/task.hpp"
#include "vfs/entry/entry.hpp"

namespace cloudapi::vfs::entry {

using kit::Task;

// After `entry` took the name of `replaced` in the tree: when `entry` has
// nothing at its storage and `replaced` has an object there, `entry`
// stands in for that object as a file written over does. It takes the
// object's id, a shadow of no bytes (every read still comes from its local
// copy), the shadow id that its upload deletes and an upload name of its
// own. A move, rename or delete before the upload then moves or deletes
// the old object with the file, instead of leaving it at the name to be
// listed again. Nothing changes otherwise.
Task<void> take_over_replaced_object(const Entry& entry, const Entry& replaced);

}  // namespace cloudapi::vfs::entry
