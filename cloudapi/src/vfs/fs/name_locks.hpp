// The name locks of the tree's change operations.
//
// Every change of the tree (create, write-and-close, replace, rename, move,
// copy, delete), whichever front door asks for it (the drive, /dav, the
// API, copy tasks, backups), goes through the operations of vfs/fs, and
// each of them:
// 1. holds the lock of every name it touches (a parent folder and a stored
//    name, keyed by the path with its names in their Windows-compatible
//    forms, entry::alike_path, which starts with the account's folder,
//    since a name may open the entry stored under that form) from its first check to its last change, so that two callers
//    never both find a name free; several names are taken in path order,
//    so two moves never wait for each other's names;
// 2. runs every check that can refuse before its first change, and never
//    deletes or sets aside a destination before the step that replaces it
//    has succeeded;
// 3. replaces in one step where the storage can (NameTaken::Replace of
//    rename_entry/move_entry: rename(2) on a local folder, one MOVE with
//    Overwrite on a WebDAV server) and refuses a taken name in the same
//    step where it can (RENAME_NOREPLACE, O_EXCL, Overwrite: F); only
//    storages without a replace set the target aside, recorded in
//    set_aside.json first (set_aside_records.hpp);
// 4. once its first change is made, runs to its end as a task of its own
//    (kit/run_to_end.hpp): a caller that gives up drops only the reply.
// An upload that stores a file's content under a name is a change of that
// name too, from the moment its storage may keep it (its last bytes go) to
// the storage's answer (hold_name_of, taken by the storage's upload): a
// change of the name made meanwhile waits and then finds the upload where
// it landed; one made before cuts the upload off while the storage still
// cannot keep it.
//
// A name lock is not an entry's operation_lock(): a local folder's entries
// are made anew for each listing, so two callers may hold different
// entries of one name. The locks are not reentrant: an operation that
// holds a name calls only the unlocked steps of another operation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/async_mutex.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs::entry {
class Entry;
}  // namespace cloudapi::vfs::entry

namespace cloudapi::vfs::fs {

using kit::AsyncMutex;
using kit::AsyncMutexGuard;
using kit::Task;

// The locks of some names, held until destroyed.
class NameHold {
public:
    NameHold() = default;
    NameHold(NameHold&&) = default;
    NameHold& operator=(NameHold&&) = default;
    ~NameHold();

private:
    friend Task<NameHold> hold_names(std::vector<std::string> paths);
    struct Held {
        std::shared_ptr<AsyncMutex> lock;
        AsyncMutexGuard guard;
    };
    std::vector<Held> held_;
};

// Waits for the lock of each path (the stored path of a name: folder and
// name) and holds them all; equal paths take one lock, and the locks are
// taken in the paths' order. Cancelling the wait throws
// boost::system::system_error (operation_aborted) and holds nothing.
Task<NameHold> hold_names(std::vector<std::string> paths);

// Holds the name `entry` has once the lock is got (a change of the tree
// that moves the entry meanwhile sends the wait on to its new name), and
// `also` with it (another path of the tree, or empty).
Task<NameHold> hold_name_of(const entry::Entry& entry, std::string also);

}  // namespace cloudapi::vfs::fs
