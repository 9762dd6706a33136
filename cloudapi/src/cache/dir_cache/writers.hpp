// The background database writers of the directory cache's local changes:
// a rename or move of one entry, a move of several entries, the removal of
// rows. Each owns one pooled connection for its life and runs its
// statements in one transaction per attempt. While the database is busy
// (SQLITE_BUSY or SQLITE_LOCKED) the whole transaction is retried after
// 100, 200, 400, 800, 1600, 3200, 3200, ... ms, waited on a timer; any other
// failure ends the writer with a logged message. Memory is never corrected
// from here: it already shows the change.
#pragma once

#include <string>
#include <vector>

#include "kit/core_error.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "cache/dir_cache/dir_cache_db.hpp"
#include "kit/task.hpp"

namespace cloudapi::cache::dir_cache {

using kit::Task;
using kit::VoidResult;

struct RenameRecord {
    std::string old_path;
    std::string new_path;
    std::string original_name;
    std::string new_parent;
    std::string id;  // qualified id
    std::string api_name;
    std::string api_user;
    std::string new_name;
    bool is_dir = false;
};

Task<VoidResult> rename_entry_in_db(PooledConnection connection, RenameRecord record);
Task<VoidResult> move_entries_in_db(PooledConnection connection, std::vector<MoveItem> items,
                                    std::string dest);
Task<VoidResult> remove_entries_from_db(PooledConnection connection, std::vector<FileRowKey> keys);

// The row changes of a batch move, inside the caller's transaction.
VoidResult move_entries_in_db_internal(DbConnection& connection,
                                       const std::vector<MoveItem>& items,
                                       const std::string& dest);

}  // namespace cloudapi::cache::dir_cache
