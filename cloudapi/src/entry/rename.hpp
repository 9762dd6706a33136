// Renaming and moving entries of the virtual tree.
#pragma once

#include <string>

#include "core_error.hpp"
#include "entry.hpp"
#include "fh_table.hpp"
#include "util/task.hpp"

namespace cloudapi {

// Gives the entry a new name (trailing white space cut), under its
// operation lock: AlreadyExists "rename <name> failed, file name exists"
// when a sibling has it; an account's folder is renamed in the account
// registry (which is saved); otherwise the storage renames the object (the
// temporary file's shadow for a locally written file; nothing for a linked
// entry). Then the entry takes the name and the downloader of its old path
// goes. Nothing at all when the name is unchanged.
Task<VoidResult> rename_api(const Entry& entry, std::string new_name, bool event_flag);

// The file system's rename or move of a path: clears an existing target
// (an empty folder or a file) out of the way, renames with rename_api,
// moves to another folder of the same storage (creating it when missing)
// or hands a move to another storage to a background folder task, and
// finishes with the file system's bookkeeping. The entry's path afterwards.
Task<Result<std::string>> move_or_rename_entry(const ProcessInfo& process, std::string old_path,
                                               std::string new_path, bool event_flag);

}  // namespace cloudapi
