// Local creates, deletes, renames and moves applied to the directory cache:
// memory first, then the database (synchronously for adds and subtree
// removals, through background writers for the rest).
#include <algorithm>
#include <utility>

#include "cache/dir_cache/dir_cache.hpp"

#include "cache/dir_cache/writers.hpp"
#include "kit/logging/logging.hpp"
#include "kit/runtime.hpp"
#include "kit/task_handle.hpp"
#include "cache/dir_cache/log_target.hpp"

namespace cloudapi::cache::dir_cache {

using kit::FileTime;
using kit::Task;
using kit::TaskHandle;
using kit::VPath;
using kit::VoidResult;
using kit::current_runtime;
using kit::spawn_blocking;
using kit::spawn_task;
using vfs::entry::Entry;
using vfs::entry::EntryData;
using vfs::entry::EntryPtr;

namespace {


// The strings are moved out of a local row, so the entry keeps its own values. All three parts are
// needed because an id alone may match rows of several accounts.
FileRowKey key_of(const Entry& entry) {
    EntryData row = entry.to_entry_data();
    return {std::move(row.id), std::move(row.api_name), std::move(row.api_user)};
}

}  // namespace

// Gives none when persistence is off. Callers treat a missing connection as the end of their work:
// the change already made in memory stands and no write is started.
Task<std::optional<PooledConnection>> DirCache::acquire_connection() {
    if (!persistence_on()) {
        co_return std::nullopt;
    }
    // Taking a connection can block until the pool's checkout timeout, 10 seconds by default, so
    // it runs on the blocking pool rather than on a runtime worker.
    auto take = [this] { return get_db_connection(); };
    co_return co_await spawn_blocking(take);
}

// Starts the writer without waiting for it and stores the same handle with the cached listing of
// each path, where the unfinished write can be found. A path with no listing in memory gets no
// handle, but the writer still runs.
void DirCache::start_writer(Task<VoidResult> writer, const std::vector<std::string>& paths) {
    TaskHandle<VoidResult> handle = spawn_task(current_runtime(), std::move(writer));
    for (const auto& path : paths) {
        map_.update(path, [&](CachedItem& item) { item.pending_writes.push_back(handle); });
    }
}

// Puts the entry into the folder's listing in memory, then awaits the matching database write, so
// the rows have been attempted when the task ends. A failed write is ignored here and leaves the
// memory change in place.
Task<void> DirCache::add_item(VPath folder, EntryPtr entry, bool memory_only) {
    const std::string key = folder.str();
    // A stored listing must be brought into memory first. Without this the update below would find
    // nothing, and a partial listing holding one entry would stand in for the full one. A failed
    // load is ignored because the absent case is handled below.
    if (!map_.contains(key) && persistence_on()) {
        (void)co_await load_items_from_db(folder);
    }
    const std::string name = entry->get_name();
    // Stays expired unless a listing is found. An existing listing passes on its own time, so
    // adding one child does not make an old listing look fresh, in memory or in the database.
    FileTime stamp = kExpiredInsertTime;
    const bool present = map_.update(key, [&](CachedItem& item) {
        // Children of the same name go before the new one is appended, which keeps one child per
        // name and makes a repeated add harmless.
        std::erase_if(item.children, [&](const EntryPtr& c) { return c->get_name() == name; });
        item.children.push_back(entry);
        // Appending can break the name order of the children, so the generation goes back to 0.
        // Plain removals elsewhere leave it alone, since erasing keeps the order of those that
        // remain.
        item.name_order_generation = 0;
        stamp = item.insert_time;
    });
    if (!present) {
        // The folder's other children are unknown: the new entry is
        // findable at once, but the listing is stale and partial, so that
        // the folder's next listing and a name missing from it go to the
        // storage. The root's listing is made of such additions alone.
        CachedItem item;
        item.children.push_back(entry);
        item.insert_time = kExpiredInsertTime;
        item.partial = !folder.is_root();
        map_.insert_or_assign(key, std::move(item));
    }
    if (memory_only || !persistence_on()) {
        co_return;
    }
    EntryData row = entry->to_entry_data();
    auto body = [&](DbConnection& c) -> VoidResult {
        // The files row refers to its folder by the id of the cached_item row, so that row must
        // exist first. If the upsert fails, no file row is attempted.
        auto id = upsert_cached_item(c, key, stamp);
        if (!id) {
            return std::unexpected(id.error());
        }
        return insert_file_row(c, *id, row);
    };
    (void)co_await with_db(body);
}

// Drops the child from its parent's listing and, for a folder, every listing cached for it and
// below. The parent is a reference used across suspensions, so the caller must keep it alive until
// the task ends.
Task<void> DirCache::remove_item(const VPath& parent, std::string name, bool is_dir,
                                 bool memory_only) {
    const std::string key = parent.str();
    if (!map_.contains(key) && persistence_on()) {
        (void)co_await load_items_from_db(parent);
    }
    // The caller knows only the name, while files rows are found by id and account. The keys are
    // therefore collected from the children as they are erased; afterwards nothing in memory could
    // supply them.
    std::vector<FileRowKey> keys;
    map_.update(key, [&](CachedItem& item) {
        std::erase_if(item.children, [&](const EntryPtr& c) {
            if (c->get_name() != name) {
                return false;
            }
            keys.push_back(key_of(*c));
            return true;
        });
    });
    // No match in memory means no keys, so no connection is taken and no writer is started.
    if (!keys.empty() && !memory_only) {
        auto connection = co_await acquire_connection();
        if (connection) {
            start_writer(remove_entries_from_db(std::move(*connection), std::move(keys)), {key});
        }
    }
    if (!is_dir) {
        co_return;
    }
    const VPath child = parent.join(name);
    remove_cached_listings_under(child);
    if (memory_only) {
        co_return;
    }
    const std::string child_key = child.str();
    // This removal is awaited, unlike the writer above, so that the folder's stored listings are
    // not left to be loaded again after the task has ended. A failure is only logged, and the
    // memory removal stays.
    auto body = [child_key](DbConnection& c) {
        return remove_cached_item_from_db_internal(c, child_key);
    };
    auto removed = co_await with_db(body);
    if (!removed) {
        TV_ERROR(kTarget, "remove_item failed: {}", removed.error().diagnostic());
    }
}

// Moves the child between the parents' listings when they differ, then carries the folder's own
// cached listings to the new path, and last hands the database part to a background writer. The
// path references must stay valid until the task ends.
Task<void> DirCache::rename_entry(const VPath& old_path, const VPath& new_path,
                                  std::string original_name, std::string id,
                                  std::string api_name, std::string api_user, bool is_dir,
                                  bool memory_only) {
    const std::string old_text = old_path.str();
    const std::string new_text = new_path.str();
    if (old_path.is_root()) {
        TV_ERROR(kTarget, "rename_entry {} to {}, oldname  has no parent", old_text, new_text);
        co_return;
    }
    if (new_path.is_root()) {
        TV_ERROR(kTarget, "rename_entry {} to {}, newname  has no parent", old_text, new_text);
        co_return;
    }
    const VPath old_parent = old_path.parent();
    const VPath new_parent = new_path.parent();
    const std::string old_parent_key = old_parent.str();
    const std::string new_parent_key = new_parent.str();
    // The steps below edit listings in memory only, so both parents are loaded if they are stored.
    // A failed load is just a warning here: the updates below report for themselves whether a
    // listing is present.
    if (!map_.contains(old_parent_key) && persistence_on()) {
        auto loaded = co_await load_items_from_db(old_parent);
        if (!loaded) {
            TV_WARN(kTarget,
                    "rename_entry {} to {}, load_items_from_db for old_parent failed: {}",
                    old_text, new_text, loaded.error().diagnostic());
        }
    }
    if (!map_.contains(new_parent_key) && persistence_on()) {
        auto loaded = co_await load_items_from_db(new_parent);
        if (!loaded) {
            TV_WARN(kTarget,
                    "rename_entry {} to {}, load_items_from_db for new_parent failed: {}",
                    old_text, new_text, loaded.error().diagnostic());
        }
    }
    // With one parent the child handle stays where it is, and only cached listings under the path
    // and the database rows are dealt with below.
    if (old_parent != new_parent) {
        EntryPtr moved;
        // Another handle of the same file, listed before the storage gave the
        // moved one its new id: it leaves the old folder by its name, and the
        // new folder is listed again rather than given a handle with a stale id.
        bool stale_handle = false;
        const std::string old_name(old_path.file_name());
        // The id is tried first because it identifies the file even if its name has changed. The
        // old name is the fallback, and a match found that way marks the handle as stale.
        const bool old_present = map_.update(old_parent_key, [&](CachedItem& item) {
            auto at = std::find_if(item.children.begin(), item.children.end(),
                                   [&](const EntryPtr& c) { return c->get_qualified_id() == id; });
            if (at == item.children.end()) {
                at = std::find_if(item.children.begin(), item.children.end(),
                                  [&](const EntryPtr& c) { return c->get_name() == old_name; });
                stale_handle = at != item.children.end();
            }
            if (at == item.children.end()) return;
            moved = *at;
            item.children.erase(at);
        });
        // Neither listing has been edited at this point or at the next check, so stopping leaves
        // both as they were. The carrying of listings and the database write are skipped too.
        if (!old_present) {
            TV_ERROR(kTarget, "rename_entry {} to {}, oldparent not found in cache", old_text,
                     new_text);
            co_return;
        }
        if (!moved) {
            TV_ERROR(kTarget, "rename_entry {} to {}, entry not found in oldparent", old_text,
                     new_text);
            co_return;
        }
        // A folder lists one child per name: one put there under the new
        // name meanwhile (an upload's completion listing the file where it
        // is now) is this file, or one the move replaces.
        const std::string new_name(new_path.file_name());
        // For a stale handle the update is not run at all, and new_present is false although the
        // folder may well be cached. That is why stale_handle has to be tested before new_present
        // below.
        const bool new_present = !stale_handle && map_.update(
            new_parent_key, [&](CachedItem& item) {
                std::erase_if(item.children, [&](const EntryPtr& c) { return c->get_name() == new_name; });
                item.children.push_back(moved);
                item.name_order_generation = 0;
            });
        if (stale_handle) {
            (void)co_await expire_item(new_parent);
        } else if (!new_present) {
            TV_ERROR(kTarget, "rename dir_cache, destination parent not found {}",
                     new_parent_key);
            // The entry is in no listing now: the old folder's next listing
            // must fetch it again rather than serve the listing without it.
            (void)co_await expire_item(old_parent);
        }
    }
    std::vector<std::string> affected{old_parent_key, new_parent_key};
    // Listings are keyed by full path, so renaming a folder changes the keys of its whole subtree:
    // when "/a/x" becomes "/b/y", the listing of "/a/x/sub" belongs under "/b/y/sub".
    if (is_dir) {
        carry_listings(old_path, new_path, affected);
    }
    if (memory_only || old_text == new_text) {
        co_return;
    }
    auto connection = co_await acquire_connection();
    if (!connection) {
        co_return;
    }
    // The record owns its strings because the writer may outlive this coroutine and the caller's
    // paths. The id is moved only now, after the search above has finished with it.
    RenameRecord record{old_text,
                        new_text,
                        std::move(original_name),
                        new_parent_key,
                        std::move(id),
                        std::move(api_name),
                        std::move(api_user),
                        std::string(new_path.file_name()),
                        is_dir};
    start_writer(rename_entry_in_db(std::move(*connection), std::move(record)), affected);
}

// Moves several entries of one folder into dest. The source folder is taken from the first item
// alone, so all items must share that parent; an id that is not among its children is passed over
// in memory.
Task<void> DirCache::batch_move_entry(std::vector<MoveItem> items, const VPath& dest) {
    if (items.empty()) {
        co_return;
    }
    const VPath first(items.front().old_path);
    const std::string dest_key = dest.str();
    if (first.is_root()) {
        TV_ERROR(kTarget, "batch_move_entry {} to {}, oldname  has no parent", first.str(),
                 dest_key);
        co_return;
    }
    const VPath old_parent = first.parent();
    const std::string old_parent_key = old_parent.str();
    if (!map_.contains(old_parent_key) && persistence_on()) {
        auto loaded = co_await load_items_from_db(old_parent);
        if (!loaded) {
            TV_WARN(kTarget, "batch_move_entry load_items_from_db for old_parent_path failed: {}",
                    loaded.error().diagnostic());
        }
    }
    if (!map_.contains(dest_key) && persistence_on()) {
        auto loaded = co_await load_items_from_db(dest);
        if (!loaded) {
            TV_WARN(kTarget,
                    "batch_move_entry load_items_from_db for dest_parent_path failed: {}",
                    loaded.error().diagnostic());
        }
    }
    // Handles are gathered in the order of the items, not of the listing: with children x, y, z
    // and items z, x, this holds z, x and y stays behind. Destination children get them appended
    // in that order.
    std::vector<EntryPtr> moved;
    const bool old_present = map_.update(old_parent_key, [&](CachedItem& item) {
        for (const auto& move : items) {
            std::erase_if(item.children, [&](const EntryPtr& c) {
                if (c->get_qualified_id() != move.id) {
                    return false;
                }
                moved.push_back(c);
                return true;
            });
        }
    });
    if (!old_present) {
        TV_ERROR(kTarget, "batch_move_entry {} to {}, oldparent not found in cache", first.str(),
                 dest_key);
        co_return;
    }
    const bool dest_present = map_.update(dest_key, [&](CachedItem& item) {
        item.children.insert(item.children.end(), moved.begin(), moved.end());
        item.name_order_generation = 0;
    });
    if (!dest_present) {
        // The moved entries are in no listing now: let both folders be
        // fetched again rather than lose them, and forget the moved
        // folders' listings, whose paths are gone.
        TV_WARN(kTarget, "batch_move_entry {} to {}, destparent not found in cache; both expired",
                first.str(), dest_key);
        for (const auto& move : items) {
            if (move.is_dir) {
                remove_cached_listings_under(VPath(move.old_path));
            }
        }
        (void)co_await expire_item(old_parent);
        // The same fallback for the database: the moved folders' stored subtrees go, then dest
        // alone is marked stale, not the folders below it. The first failure ends the body.
        auto body = [&](DbConnection& c) -> VoidResult {
            for (const auto& move : items) {
                if (move.is_dir) {
                    if (auto r = remove_cached_item_from_db_internal(c, VPath(move.old_path).str());
                        !r) {
                        return r;
                    }
                }
            }
            return expire_in_db(c, dest_key, false);
        };
        (void)co_await with_db(body);
        co_return;
    }
    std::vector<std::string> affected{old_parent_key, dest_key};
    for (const auto& move : items) {
        const VPath from(move.old_path);
        // Files have no listing of their own to carry, and the root has no name to join to dest.
        // For a folder "/a/x" moved to "/b" the listings go to "/b/x".
        if (!move.is_dir || from.is_root()) {
            continue;
        }
        carry_listings(from, dest.join(from.file_name()), affected);
    }
    auto connection = co_await acquire_connection();
    if (!connection) {
        co_return;
    }
    // The items are given away here, after their last use in memory. The connection travels with
    // the writer and returns to the pool once its holder drops it.
    start_writer(move_entries_in_db(std::move(*connection), std::move(items), dest_key), affected);
}

// Replaces the database's contents with the listings now in memory: everything stored is cleared,
// then each listing is written with its original insert time, so its age survives the copy.
Task<VoidResult> DirCache::add_cache_item_to_db_internal() {
    struct Snapshot {
        std::string path;
        FileTime insert_time;
        std::vector<EntryData> rows;
    };
    // The listings are copied to plain rows first, so the slow database work runs on the copies
    // and not inside the walk over the map.
    std::vector<Snapshot> listings;
    map_.for_each([&](const std::string& key, const CachedItem& item) {
        Snapshot snapshot{key, item.insert_time, {}};
        for (const auto& child : item.children) {
            snapshot.rows.push_back(child->to_entry_data());
        }
        listings.push_back(std::move(snapshot));
    });
    auto body = [&](DbConnection& c) -> VoidResult {
        if (auto cleared = clear_dir_cache_db(c); !cleared) {
            return cleared;
        }
        for (const auto& listing : listings) {
            auto id = upsert_cached_item(c, listing.path, listing.insert_time);
            // Starts as success and carries the first error through the steps. The insert loop
            // checks it before each row, so *id is read only when the upsert gave one.
            VoidResult step;
            if (!id) {
                step = std::unexpected(id.error());
            } else {
                // An upsert may return a row that already exists, so files rows under its id are
                // dropped before the children are inserted.
                step = c.execute("DELETE FROM files WHERE parent_id = ?", {*id});
            }
            for (std::size_t i = 0; step && i < listing.rows.size(); ++i) {
                step = insert_file_row(c, *id, listing.rows[i]);
            }
            if (!step) {
                TV_ERROR(kTarget, "add_cache_item_to_db_internal failed: {}",
                         step.error().diagnostic());
                return step;
            }
        }
        return {};
    };
    co_return co_await with_db(body);
}

// Brings the database in line with a changed setting: switching on writes the memory listings out,
// switching off clears what is stored. An unchanged setting does nothing.
Task<VoidResult> DirCache::apply_persistence_change(bool was_on, bool now_on) {
    if (was_on == now_on) {
        co_return VoidResult{};
    }
    std::shared_ptr<DbPool> pool;
    {
        // The lock covers just the copy of the pointer and is released before any suspension. The
        // copy keeps the pool alive for the work that follows.
        std::lock_guard lock(pool_mutex_);
        pool = pool_;
    }
    if (!pool) {
        TV_WARN(kTarget, "the directory cache has no database; persistence stays in memory only");
        co_return VoidResult{};
    }
    if (now_on) {
        auto written = co_await add_cache_item_to_db_internal();
        // A failed write is logged but still reported as success, so the cache goes on from
        // memory. A failed clearing further down is returned to the caller instead.
        if (!written) {
            TV_ERROR(kTarget, "writing the directory cache to its database failed: {}",
                     written.error().diagnostic());
        }
        co_return VoidResult{};
    }
    // Takes its connection straight from the pool, since acquire_connection gives none while
    // persistence is off. If the checkout times out, the clearing is skipped, the stored rows
    // remain and the result still counts as success.
    auto clear = [pool]() -> VoidResult {
        auto connection = pool->acquire();
        if (!connection) {
            TV_WARN(kTarget, "clear_dir_cache_db skipped: no database connection");
            return {};
        }
        // Clearing runs as one transaction, so a failure rolls back and leaves the stored listings
        // whole instead of half deleted.
        return in_transaction(**connection, clear_dir_cache_db);
    };
    auto cleared = co_await spawn_blocking(clear);
    if (!cleared) {
        TV_ERROR(kTarget, "clear_dir_cache_db failed: {}", cleared.error().diagnostic());
    }
    co_return cleared;
}

}  // namespace cloudapi::cache::dir_cache
