// A file whose content waits for its upload, with nothing of it at its
// storage yet, that took the name of a file stored there in one step: the
// stored object is still at the name, and the upload is what replaces it.
#pragma once

#include <optional>
#include <string>

#include "kit/task.hpp"
#include "vfs/entry/entry.hpp"

namespace cloudapi::vfs::entry {

using kit::Task;

// A replaced file's object at its storage: its id, and the version an
// upload standing in for it deletes.
struct StoredObject {
    std::string id;
    std::string version;
};

// What `replaced` has at its storage; none when its content still waits
// for its upload. Measured while the change that replaces it holds it (its
// operation lock) and before the change's first step: a replaced file
// still open loses its local copy at its last close once the change has
// marked it unlinked, which may come in the middle of the change, and it
// would look stored after.
std::optional<StoredObject> stored_object_of(const Entry& replaced);

// After `entry` took the name of `replaced`, a file whose content waited for
// its upload: that upload may have stored it while the change ran (its
// completion waits for the change), at the id it gives. When `entry` has
// nothing at its storage either, that object is what it takes over, and
// `replaced` lets go of it (its stopped upload's end would delete it); none
// otherwise.
std::optional<StoredObject> take_landed_upload(const Entry& replaced, const Entry& entry);

// After `entry` took the name of a file that had `object` at its storage:
// when `entry` has nothing at its storage, it stands in for that object as
// a file written over does. It takes the object's id, a shadow of no bytes
// (every read still comes from its local copy), the shadow id that its
// upload deletes and an upload name of its own. A move, rename or delete
// before the upload then moves or deletes the old object with the file,
// instead of leaving it at the name to be listed again. Nothing changes
// otherwise.
Task<void> take_over_replaced_object(const Entry& entry, const StoredObject& object);

// After a change's storage step put another file's object at `id` over
// whatever lay there: an upload of `replaced` that had stored its object at
// that id (ids that are paths: its upload landed under the name the change
// took) has nothing left there. It forgets that id, or the end of that
// upload (stopped by the change's cancel, or finding its file left the
// tree) would delete `id`, which is the other file's object now.
void forget_overwritten_upload(const Entry& replaced, const std::string& id);

// After a change replaced `replaced` and stopped its upload: an upload of it
// that landed before the change (a change of a name waits for an upload
// landing under it) lies under its own upload name, where nothing will ever
// move or delete it, since its completion never comes. It goes. One that
// the change took over or wrote over was let go of before.
Task<void> drop_landed_upload(const Entry& replaced);

}  // namespace cloudapi::vfs::entry
