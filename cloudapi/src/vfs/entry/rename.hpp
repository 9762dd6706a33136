// Renaming an entry in its folder. Renames and moves by path (with their
// checks and bookkeeping) are the file system's: fs/rename.hpp.
#pragma once

#include <string>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "kit/task.hpp"
#include "vfs/provider/name_taken.hpp"

namespace cloudapi::vfs::entry {

using kit::Task;
using kit::VoidResult;
using provider::NameTaken;

// Gives the entry a new name (trailing white space cut), under its
// operation lock: AlreadyExists "rename <name> failed, file name exists"
// when a sibling has it and `taken` is MustBeFree (Replace leaves the
// sibling to the storage's replacing rename); an account's folder is renamed in the account
// registry (which is saved); otherwise the storage renames the object (the
// temporary file's shadow for a locally written file; nothing for a linked
// entry). Then the entry takes the name and the downloader of its old path
// goes. Nothing at all when the name is unchanged.
Task<VoidResult> rename_api(const Entry& entry, std::string new_name, bool event_flag,
                            NameTaken taken);

}  // namespace cloudapi::vfs::entry
