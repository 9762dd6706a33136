// Renaming and moving by path, and the bookkeeping that carries every
// path-keyed record of the process from an old path to a new one.
#pragma once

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

// Renames the entry, moves it to another folder, or both (new_path's last
// component mapped to a Windows-compatible name). Before anything is
// deleted it refuses: an encrypted entry that is not unlocked
// (PermissionDenied), a new path at or below the entry's own path
// (InvalidInput "rename <quoted old> error: <quoted new> lies inside it"),
// a target folder with children (DirectoryNotEmpty), and a move under a
// new name that a sibling in the current folder bears (AlreadyExists
// "rename <name> failed, file name exists"). Then an existing file or empty
// folder at the target is set aside under a name no listing holds, the
// entry renamed, moved within its storage (the new folder created when
// missing) or handed to a background folder copy for another account, and
// rename_path_in_queue runs. The set-aside target is deleted only once the
// entry is in its place (for another account: once the copy has finished)
// and gets its name back when the rename fails, so a refused rename never
// costs the target.
Task<VoidResult> rename_path(VirtualFileSystem& fs, ProcessInfo process, EntryPtr entry,
                             std::string new_path, bool notify_drives);

// rename_path of the entry at old_path: its path afterwards. When old_path
// does not resolve, the upload queue follows the rename and the look-up's
// error is returned.
Task<Result<std::string>> rename_by_path(VirtualFileSystem& fs, ProcessInfo process,
                                         std::string old_path, std::string new_path,
                                         bool notify_drives);

// After a rename or move inside one storage: path index keys, the cached
// listings, the upload queue, one Renamed event, then (entries of unlocked
// encrypted folders) the old and new folder listings expired, or the file
// properties moved. Never fails.
Task<void> rename_path_in_queue(VirtualFileSystem& fs, EntryPtr entry, std::string old_path,
                                std::string new_path, bool notify_drives);

// Re-keys the path index: keys at or below old_path move below new_path.
void rename_keys_with_path_prefix(VirtualFileSystem& fs, std::string_view old_path,
                                  std::string_view new_path);

}  // namespace cloudapi::vfs::fs
