// The data folder is one guarded place for every front door: through a
// local-folder account that covers it, its files are neither listed nor
// found (the drive, the share, the API, the streams and backups all look
// up and list through the tree), no new name is made in it, nothing is
// carried out of it by moving or copying a folder that holds it, and no
// such folder is deleted. The service's own files there are written by the
// service directly, never through the tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/core_error.hpp"
#include "kit/task.hpp"
#include "vfs/entry/entry.hpp"

namespace cloudapi::vfs {

class VirtualFileSystem;

// Leaves out of `children`, the fresh listing of `folder`, every entry
// whose real path is the data folder or lies in it. Only listings of
// local-folder accounts whose root covers the data folder are looked at.
void leave_out_data_folder(const entry::Entry& folder, std::vector<entry::EntryPtr>& children);

// Refuses (PermissionDenied) the new name `name` in the existing folder
// `parent` when the parent's real path joined with it is the data folder
// or lies in it: a hidden name must not look free.
kit::VoidResult refuse_data_folder_name(const entry::Entry& parent, std::string_view name);

// Whether `entry` is a local folder that holds the data folder.
bool holds_data_folder(const entry::Entry& entry);

// Refuses (PermissionDenied) moving, copying or deleting `entry` when it
// is a local folder that holds the data folder. An account's own folder in
// the tree is only a name in the account list, and is left to its caller.
kit::VoidResult refuse_holding_data_folder(const entry::Entry& entry);

// Refuses (PermissionDenied) changing the mode of `entry` when it is the
// data folder, lies in it or holds it: the service must keep reaching its
// own files, and others must not.
kit::VoidResult refuse_data_folder_mode(const entry::Entry& entry);

// Both refusals for copying or moving the entries at `sources` into the
// folder `destination`, each under its own name, before anything changes.
kit::Task<kit::VoidResult> refuse_data_folder_transfer(VirtualFileSystem& fs,
                                                       const std::vector<std::string>& sources,
                                                       const entry::Entry& destination);

// Both refusals for giving `entry` the name `new_name` in the folder at
// `new_parent`. A parent still to be made is judged level by level as it
// is made. An account's folder renamed in place is only a new name in the
// account list.
kit::Task<kit::VoidResult> refuse_data_folder_rename(VirtualFileSystem& fs, const entry::Entry& entry,
                                                     std::string new_parent, std::string new_name,
                                                     bool same_folder);

}  // namespace cloudapi::vfs
