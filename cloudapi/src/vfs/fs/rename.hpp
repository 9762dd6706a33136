// Renaming and moving by path, and the bookkeeping that carries every
// path-keyed record of the process from an old path to a new one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/fs/process_info.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs {
class VirtualFileSystem;
}  // namespace cloudapi::vfs

namespace cloudapi::vfs::fs {

using kit::Result;
using kit::Task;
using kit::VoidResult;
using entry::EntryPtr;

// What a rename does with an entry that holds the new name.
enum class AtTarget : std::uint8_t {
    // A file or an empty folder is replaced; a folder with children refused.
    Replace,
    // Whatever it is, a folder with its children too (a /dav MOVE with
    // Overwrite: T).
    ReplaceWhole,
    // Refused: AlreadyExists "rename <name> failed, file name exists" (a
    // /dav MOVE with Overwrite: F).
    Refuse,
};

// Renames the entry, moves it to another folder, or both (new_path's last
// component mapped to a Windows-compatible name), as one change of the tree
// (name_locks.hpp): the locks of the old and the new name are held from the
// first check to the last change, and the change runs to its end however
// its caller ends. Before anything changes it refuses: an encrypted entry
// that is not unlocked (PermissionDenied), a new path at or below the
// entry's own path (InvalidInput "rename <quoted old> error: <quoted new>
// lies inside it"), a target folder with children (DirectoryNotEmpty). A
// move under a new name is one step where the storage can, so it never
// depends on the names of the folder it leaves. A target file of the same
// storage is replaced in the step that brings the entry there where the
// storage can (the name is never absent); otherwise an existing file or
// empty folder at the target is set aside under a name no listing holds
// (recorded in set_aside.json first), the entry renamed, moved within its
// storage (the new folder created when missing) or handed to a background
// folder copy for another account, and rename_path_in_queue runs. The
// set-aside target is deleted only once the entry is in its place (for
// another account: once the copy has finished) and gets its name back when
// the rename fails, so a refused rename never costs the target.
Task<VoidResult> rename_path(VirtualFileSystem& fs, ProcessInfo process, EntryPtr entry,
                             std::string new_path, bool notify_drives,
                             AtTarget at_target = AtTarget::Replace);


// The steps of rename_path for the entry at old_path, for a change that
// holds the locks of both names already (the locks are not reentrant): its
// path afterwards. When old_path does not resolve, the upload queue follows
// the rename and the look-up's error is returned. `at_target` as for
// rename_path.
Task<Result<std::string>> rename_by_path_held(VirtualFileSystem& fs, ProcessInfo process,
                                              std::string old_path, std::string new_path,
                                              bool notify_drives,
                                              AtTarget at_target = AtTarget::Replace);

// rename_path of the entry at old_path, with `at_target` for an entry at
// new_path: its path afterwards. When old_path does not resolve, the upload
// queue follows the rename and the look-up's error is returned.
Task<Result<std::string>> rename_by_path(VirtualFileSystem& fs, ProcessInfo process,
                                         std::string old_path, std::string new_path,
                                         bool notify_drives,
                                         AtTarget at_target = AtTarget::Replace);

// For a change that can only make its new entry where the old one is (a
// copy that lands under the source's name): sets the entry at `path` aside
// under a hidden name (recorded in set_aside.json first), runs `make`, then
// deletes the set-aside entry once `make` succeeded or gives it its name
// back when it failed; all under the lock of `path` and to its end however
// the caller ends. `make` must not take that lock.
Task<VoidResult> replace_through_set_aside(VirtualFileSystem& fs, ProcessInfo process,
                                           std::string path,
                                           std::function<Task<VoidResult>()> make,
                                           bool notify_drives);

// After a rename or move inside one storage: path index keys, the cached
// listings, the upload queue, one Renamed event (`replaced`: the step took
// the new path from another entry), then (entries of unlocked encrypted
// folders) the old and new folder listings expired, or the file properties
// moved. Never fails.
Task<void> rename_path_in_queue(VirtualFileSystem& fs, EntryPtr entry, std::string old_path,
                                std::string new_path, bool notify_drives, bool replaced = false);

// Re-keys the path index: keys at or below old_path move below new_path.
void rename_keys_with_path_prefix(VirtualFileSystem& fs, std::string_view old_path,
                                  std::string_view new_path);

}  // namespace cloudapi::vfs::fs
