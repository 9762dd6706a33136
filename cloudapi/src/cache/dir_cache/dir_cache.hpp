// The directory cache: the listings of visited folders, keyed by virtual
// path, in a sharded in-memory map and, while the setting
// dir_cache_persistence is on, mirrored in "dir_cache.sqlite" so that a
// restart finds them again.
//
// A listing is stale when it is older than the effective lifetime of its
// path (file properties, else dir_cache_ttl_secs) or was expired by force.
// Fetched listings are merged in place (the Entry objects already handed
// out stay the ones in the listing), local creates, deletes, renames and
// moves are applied at once in memory and then mirrored in the database,
// and a sweeper drops idle listings.
//
// Operations that may touch the database are tasks: their SQL runs on the
// blocking pool, never on a runtime worker. The in-memory change of a local
// change is made before its database work. Without a database (persistence
// off, or a pool that could not be opened) the cache works in memory only.
//
// Locks: one shard lock at a time, never held across a co_await, while
// waiting for a connection or while SQL runs. The sweeper reads the file
// properties under a shard lock (file properties take no cache lock).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vfs/change_events.hpp"
#include "kit/core_error.hpp"
#include "cache/dir_cache/dir_cache_db.hpp"
#include "vfs/entry/entry.hpp"
#include "kit/filetime.hpp"
#include "kit/sharded_map.hpp"
#include "kit/task.hpp"
#include "kit/task_handle.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::cache::dir_cache {

using kit::FileTime;
using kit::Result;
using kit::ShardedMap;
using kit::Task;
using kit::TaskHandle;
using kit::VPath;
using kit::VoidResult;
using vfs::ChangeEvent;
using vfs::entry::EntryPtr;

// FILETIME of 1970-01-01 00:00:00 UTC: the insert time of a listing
// expired by force.
inline constexpr FileTime kExpiredInsertTime = 116444736000000000;

// One cached folder listing.
struct CachedItem {
    // The folder's children in the order they were stored.
    std::vector<EntryPtr> children;
    // Background database writers started for this listing.
    std::vector<TaskHandle<VoidResult>> pending_writes;
    // When the listing was last refreshed; kExpiredInsertTime when expired.
    FileTime insert_time = kExpiredInsertTime;
    // Made by a local change for a folder never listed: it holds the
    // entries added since, not the folder's other children, until a fetched
    // listing is merged into it.
    bool partial = false;
    // Not 0: the children were found in name order while the entries'
    // rename generation (rename_generation.hpp) had this value, so
    // while it still has it a child is found by binary search. Every change
    // to `children` that may break the order sets it back to 0.
    std::uint64_t name_order_generation = 0;
};

// A copy of a listing's children (the entries themselves are shared).
struct CachedListing {
    std::vector<EntryPtr> children;
    bool stale = false;
    // A name missing here may still be in the folder: ask its storage.
    bool partial = false;
};

// One entry of a batch move. The account names make the database row key:
// the same id can exist in several accounts.
struct MoveItem {
    std::string old_path;
    std::string id;  // qualified id
    bool is_dir = false;
    std::string api_name;
    std::string api_user;
};

// Receives one batch of change events of a merge (notify_drives true).
using ChangeEventSender = std::function<void(std::vector<ChangeEvent>)>;

class DirCache {
public:
    // `sender` delivers merge events; the process-wide cache sends them to
    // the file system's listener.
    explicit DirCache(ChangeEventSender sender);
    ~DirCache();
    DirCache(const DirCache&) = delete;
    DirCache& operator=(const DirCache&) = delete;

    // Gives the cache its database (after the schema is prepared).
    void attach_pool(std::shared_ptr<DbPool> pool);
    bool has_pool() const;

    // ---- look-up and expiry ----------------------------------------------------
    // None with force_refresh, or when the folder has no listing (loaded
    // from the database first while persistence is on). The root is never
    // stale; without check_expires nothing is.
    Task<std::optional<CachedListing>> get_cached_subfiles(const VPath& path, bool force_refresh,
                                                           bool check_expires);
    // Marks the folder's listing stale, in memory and then in the database;
    // a folder without a listing in memory is left alone.
    Task<VoidResult> expire_item(const VPath& path);
    // Marks the folder's and every listing below it stale.
    Task<VoidResult> expire_subtree(const VPath& path);

    // ---- database ------------------------------------------------------------------
    // A pooled connection while persistence is on and a pool exists; none
    // otherwise or when none is free in time. Blocks: blocking pool only.
    std::optional<PooledConnection> get_db_connection();
    // Makes sure the listing of path is in memory, loading it (and first
    // its missing ancestors) from the database while persistence is on.
    Task<VoidResult> load_items_from_db(const VPath& path);

    // ---- merging a fetched listing ------------------------------------------------
    // Merges the fetched children into the folder's listing: known children
    // (same qualified id) keep their Entry objects with updated values, new
    // ones are appended, vanished ones removed with their subtrees' listings;
    // sub-folders whose write time grew are expired, renamed folders' listings
    // re-keyed. With notify one batch of events is sent: Deleted, then
    // Created, then Renamed. Unless memory_only the result is written to the
    // database in one transaction. only_if_absent: leave an existing listing
    // alone (used to give a new folder an empty listing).
    Task<void> insert_entries_with_cached_item_into_db_internal(const VPath& path,
                                                                std::vector<EntryPtr> entries,
                                                                bool memory_only, bool notify,
                                                                bool only_if_absent);

    // ---- local changes ----------------------------------------------------------------
    // Puts the entry into the folder's listing, replacing children of the
    // same name; a folder other than the root without a listing gets a
    // partial one holding only the entry.
    // The folder is taken by value: callers spawn this task and let their
    // own path go before it runs.
    Task<void> add_item(VPath folder, EntryPtr entry, bool memory_only);
    // Takes every child of that name out of the parent's listing (and their
    // rows out of the database); for a folder also drops the listings of its
    // subtree.
    Task<void> remove_item(const VPath& parent, std::string name, bool is_dir, bool memory_only);
    // Moves or renames one entry (found by qualified id) between listings,
    // carrying a folder's subtree listings to the new path.
    Task<void> rename_entry(const VPath& old_path, const VPath& new_path,
                            std::string original_name, std::string id, std::string api_name,
                            std::string api_user, bool is_dir, bool memory_only);
    // Moves several children of one folder into `dest`. When `dest` has no
    // listing both folders are expired, so their next listing shows the
    // moved entries where they are now.
    Task<void> batch_move_entry(std::vector<MoveItem> items, const VPath& dest);
    // Writes the whole in-memory cache into the (emptied) database.
    Task<VoidResult> add_cache_item_to_db_internal();
    // The settings handler's reaction to dir_cache_persistence changing:
    // off->on writes every listing (a failure is logged, not returned),
    // on->off empties both tables and returns the failure of that. Without a
    // pool or a free connection nothing happens.
    Task<VoidResult> apply_persistence_change(bool was_on, bool now_on);

    // ---- map access ------------------------------------------------------------------
    std::optional<CachedItem> get_item(const VPath& path) const;
    // Every listing, shard by shard (fn runs under a shard lock: keep it short).
    void for_each_item(const std::function<void(const std::string&, const CachedItem&)>& fn) const;
    // Drops from memory the listing of path and every listing below it.
    void remove_cached_listings_under(const VPath& path);
    // After a path changed: the listings of path and of every folder above
    // it, the root included, are fetched again on their next use; the
    // listings below path stay. They are marked stale rather than dropped,
    // so that the next fetch merges into them: a dropped listing would come
    // back from the database without the changes made only in memory. One
    // shard at a time.
    void remove_cached_ancestor_listings(const VPath& path);
    std::size_t size() const { return map_.size(); }
    // Whether someone besides the listing holds the entry or its state.
    static bool is_referenced(const EntryPtr& entry);

    // ---- sweeping ------------------------------------------------------------------------
    // One pass of the sweeper; returns how many listings were dropped.
    std::size_t sweep();
    // Starts the sweeper thread (a pass every 30 s) unless it runs already.
    void start_sweeper();

private:
    bool persistence_on() const;
    FileTime now() const;
    // Synchronous database helpers (blocking pool).
    // Makes sure the listing of path is in memory (see load_items_from_db).
    VoidResult load_entry_from_db(const std::string& path, DbConnection& connection);
    // Loads the stored listing of path into the map, first the listings of
    // its ancestors that are not in memory, and returns its first child
    // named `child` (null without one).
    Result<EntryPtr> load_listing(const VPath& path, std::optional<std::string_view> child,
                                  DbConnection& connection);
    // Runs `body` in one transaction on a pooled connection on the blocking
    // pool; ok without a connection.
    Task<VoidResult> with_db(std::function<VoidResult(DbConnection&)> body);
    // A pooled connection taken on the blocking pool (none as above).
    Task<std::optional<PooledConnection>> acquire_connection();
    // Starts a background writer and records it in the listings of `paths`.
    void start_writer(Task<VoidResult> writer, const std::vector<std::string>& paths);
    // Re-keys the listings at and below `from` to `to`; appends the old and
    // new keys to `affected`.
    void carry_listings(const VPath& from, const VPath& to, std::vector<std::string>& affected);
    void expire_in_memory(const std::string& key);

    ShardedMap<std::string, CachedItem> map_;
    ChangeEventSender sender_;
    mutable std::mutex pool_mutex_;
    std::shared_ptr<DbPool> pool_;

    std::mutex sweeper_mutex_;
    std::jthread sweeper_;
    std::condition_variable_any sweeper_wake_;
};

// The directory cache of the process-wide file system.
DirCache& dir_cache();

// Start-up step of the directory cache: opens "dir_cache.sqlite" (pool and
// schema; a failure is logged at ERROR and the cache stays memory-only),
// starts the sweeper and fills the file properties from "fileproperties.db".
Task<void> init_dir_cache();

}  // namespace cloudapi::cache::dir_cache
