// Moving an entry's object into another folder of the same storage. Moves
// by path (with their checks and bookkeeping) are the file system's:
// fs/rename.hpp.
#pragma once

#include "kit/core_error.hpp"
#include "kit/task.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/provider/name_taken.hpp"

namespace cloudapi::vfs::entry {

using kit::Task;
using kit::VoidResult;
using provider::NameTaken;

// Moves the object behind the entry into `folder` under `name` at its own
// storage, `taken` saying what a taken name gets (see NameTaken): for a
// file written here, its local temporary file's shadow (nothing while no
// content has reached the storage yet, the upload then goes to the new
// folder); nothing for a linked entry. The entry's downloader (kept under
// its old path) goes first. The entry's parent is the caller's to set.
Task<VoidResult> move_at_storage(const Entry& entry, const Entry& folder, std::string name,
                                 NameTaken taken);

// The tree's move of an entry to another folder of its storage: as
// move_at_storage, and on success the entry's parent is `folder`, set
// while the entry is still held.
Task<VoidResult> move_into_folder(const Entry& entry, const Entry& folder, std::string name, NameTaken taken);

}  // namespace cloudapi::vfs::entry
