/*
 * Serves folder listings from the in-memory map, fills the map from the database on a miss, marks
 * listings stale and lets a background thread drop idle ones. A look-up copies the listing out of
 * the map first and judges its age afterwards. Loading runs on the blocking pool in one
 * transaction and climbs to the nearest ancestor held in memory, since entries are built from
 * their parent folder's entry. Expiry changes memory before the database. At start-up the pool is
 * attached before the sweeper starts, and the file properties are loaded last.
 */
#include "cache/dir_cache/dir_cache.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "cache/dir_cache/rename_generation.hpp"
#include "cache/file_properties.hpp"
#include "kit/logging/logging.hpp"
#include "settings/system_settings.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"
#include "kit/text_forms.hpp"
#include "kit/utf8.hpp"
#include "vfs/virtual_file_system.hpp"
#include "cache/dir_cache/log_target.hpp"

namespace cloudapi::cache::dir_cache {

using kit::CoreError;
using kit::ErrorKind;
using kit::FileTime;
using kit::Result;
using kit::Task;
using kit::TaskHandle;
using kit::VPath;
using kit::VoidResult;
using kit::clock;
using kit::debug_quoted;
using kit::filetime_from_system_clock;
using kit::spawn_blocking;
using kit::utf8_lossy;
using settings::SystemSettings;
using settings::get_system_settings;
using vfs::ChangeEvent;
using vfs::get_file_system;
using vfs::send_change_events;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;

namespace {

constexpr auto kSweepInterval = std::chrono::seconds(30);
// A FILETIME counts units of 100 ns, ten million to the second.
constexpr FileTime kTicksPerSecond = 10000000;

// Whether `key` is `prefix` or lies below it, by whole components.
bool at_or_under(std::string_view key, std::string_view prefix) {
    // The root already ends in the separator, so the test below would look for a second one: for
    // "/a" it would find 'a' at index 1 and refuse the key.
    if (prefix == "/") {
        return true;
    }
    // With the prefix "/a/b", the keys "/a/b" and "/a/b/c" match, while "/a/bc" fails because
    // index 4 holds 'c'. The size comparison comes first and keeps that index in range.
    return key.starts_with(prefix) && (key.size() == prefix.size() || key[prefix.size()] == '/');
}

// The first child named exactly `name`; null when there is none. A
// listing known to be in name order is searched by halves: loading the
// listings of a folder's sub-folders one by one would otherwise cost the
// square of their number.
EntryPtr first_child_named(const CachedItem& item, std::string_view name) {
    const auto& children = item.children;
    // A stamp of 0 means no order is known; one that differs from the current generation means
    // entries were renamed since it was taken. Halving could then miss a name, so the plain scan
    // below does the work.
    if (item.name_order_generation != 0 &&
        item.name_order_generation == entry_rename_generation()) {
        // Finds the first child not ordered before `name`. Among equal names that is the first
        // one, the same child the plain scan would return.
        const auto it = std::partition_point(
            children.begin(), children.end(),
            [&](const EntryPtr& c) { return c->compare_name(name) < 0; });
        return it != children.end() && (*it)->compare_name(name) == 0 ? *it : nullptr;
    }
    for (const auto& child : children) {
        if (child->compare_name(name) == 0) {
            return child;
        }
    }
    return nullptr;
}

// Whether the children are in name order (equal names side by side).
bool in_name_order(const std::vector<EntryPtr>& children) {
    std::string previous;
    for (const auto& child : children) {
        std::string name = child->get_name();
        // Only a strictly smaller name breaks the order, so duplicates pass.
        if (name < previous) {
            return false;
        }
        previous = std::move(name);
    }
    return true;
}

// Whole seconds from `then` to `now`; none when `then` lies in the future.
std::optional<FileTime> age_secs(FileTime then, FileTime now) {
    // Callers read the empty result as "not too old": a listing stamped in the future, say after
    // the clock was set back, is neither stale nor dropped because of its age.
    if (now < then) {
        return std::nullopt;
    }
    // The division drops fractions: 25,000,000 ticks give 2. Callers compare with `>`, so a
    // lifetime of 2 seconds is exceeded only once 3 full seconds have passed.
    return (now - then) / kTicksPerSecond;
}

}  // namespace

DirCache::DirCache(ChangeEventSender sender) : sender_(std::move(sender)) {}

DirCache::~DirCache() {
    // Joined here rather than by the jthread's own destructor: `sweeper_wake_` is declared after
    // `sweeper_` and so destroyed before it, while the thread could still be waiting on it.
    if (sweeper_.joinable()) {
        sweeper_.request_stop();
        sweeper_wake_.notify_all();
        sweeper_.join();
    }
}

void DirCache::attach_pool(std::shared_ptr<DbPool> pool) {
    std::lock_guard lock(pool_mutex_);
    pool_ = std::move(pool);
}

bool DirCache::has_pool() const {
    std::lock_guard lock(pool_mutex_);
    return pool_ != nullptr;
}

bool DirCache::persistence_on() const {
    return get_system_settings().dir_cache_persistence && has_pool();
}

FileTime DirCache::now() const { return filetime_from_system_clock(clock().system_now()); }

std::optional<PooledConnection> DirCache::get_db_connection() {
    if (!get_system_settings().dir_cache_persistence) {
        return std::nullopt;
    }
    std::shared_ptr<DbPool> pool;
    {
        // The pointer is copied under the lock and used after it, because acquire may wait for a
        // free connection and would otherwise hold up has_pool and attach_pool. The copy also
        // keeps the pool alive meanwhile.
        std::lock_guard lock(pool_mutex_);
        pool = pool_;
    }
    if (!pool) {
        return std::nullopt;
    }
    return pool->acquire();
}

Task<VoidResult> DirCache::with_db(std::function<VoidResult(DbConnection&)> body) {
    // `body` is captured by reference: it lives in this coroutine's frame, which stays suspended
    // until the blocking call has finished.
    auto run = [this, &body]() -> VoidResult {
        auto connection = get_db_connection();
        if (!connection) {
            return {};
        }
        return in_transaction(**connection, body);
    };
    co_return co_await spawn_blocking(run);
}

// ---- look-up and expiry -----------------------------------------------------------

Task<std::optional<CachedListing>> DirCache::get_cached_subfiles(const VPath& path,
                                                                 bool force_refresh,
                                                                 bool check_expires) {
    if (force_refresh) {
        co_return std::nullopt;
    }
    const std::string key = path.str();
    const SystemSettings settings = get_system_settings();
    // Only a miss in memory goes to the database. The result is ignored because a folder without a
    // stored listing comes back as an error too; either way `found` stays empty below.
    if (settings.dir_cache_persistence && !map_.contains(key) && has_pool()) {
        (void)co_await load_items_from_db(path);
    }
    const std::uint64_t lifetime =
        file_properties().get_effective_dir_cache_time_secs(path, settings.dir_cache_ttl_secs);
    std::optional<CachedListing> found;
    FileTime inserted = 0;
    // The lambda runs only when the key is present, so an empty `found` afterwards means there is
    // no listing. The time is carried out as well, so that the age can be judged after the update.
    map_.update(key, [&](CachedItem& item) {
        found.emplace(CachedListing{item.children, false, item.partial});
        inserted = item.insert_time;
    });
    if (!found) {
        co_return std::nullopt;
    }
    if (path.is_root() || !check_expires) {
        co_return found;
    }
    // A lifetime of 0 switches ageing off: such a listing turns stale only when it was expired by
    // force.
    if (lifetime == 0) {
        found->stale = inserted <= kExpiredInsertTime;
    } else {
        // With a lifetime of 60, an age of 60.9 seconds counts as 60 and is still fresh; 61 is
        // stale. A listing expired by force needs no case of its own here, as its 1970 stamp
        // exceeds any ordinary lifetime.
        const auto age = age_secs(inserted, now());
        found->stale = age && static_cast<std::uint64_t>(*age) > lifetime;
    }
    co_return found;
}

void DirCache::expire_in_memory(const std::string& key) {
    map_.update(key, [](CachedItem& item) { item.insert_time = kExpiredInsertTime; });
}

Task<VoidResult> DirCache::expire_item(const VPath& path) {
    const std::string key = path.str();
    const bool present =
        map_.update(key, [](CachedItem& item) { item.insert_time = kExpiredInsertTime; });
    if (!present) {
        co_return VoidResult{};
    }
    auto body = [key](DbConnection& c) { return expire_in_db(c, key, false); };
    co_return co_await with_db(body);
}

Task<VoidResult> DirCache::expire_subtree(const VPath& path) {
    const std::string key = path.str();
    std::vector<std::string> keys;
    // Keys are collected first and updated afterwards, because this callback runs under a shard
    // lock and an update would need one again. A key that disappears in between is simply not
    // found.
    map_.for_each([&](const std::string& k, const CachedItem&) {
        if (at_or_under(k, key)) {
            keys.push_back(k);
        }
    });
    for (const auto& k : keys) {
        expire_in_memory(k);
    }
    // Runs even when memory held no match: the database selects by path range, so stored listings
    // that were never loaded are expired too.
    auto body = [key](DbConnection& c) { return expire_in_db(c, key, true); };
    co_return co_await with_db(body);
}

// ---- loading from the database -------------------------------------------------------

Task<VoidResult> DirCache::load_items_from_db(const VPath& path) {
    const std::string key = path.str();
    auto run = [this, key]() -> VoidResult {
        auto connection = get_db_connection();
        if (!connection) {
            return {};
        }
        return in_transaction(**connection,
                              [&](DbConnection& c) { return load_entry_from_db(key, c); });
    };
    co_return co_await spawn_blocking(run);
}

VoidResult DirCache::load_entry_from_db(const std::string& path, DbConnection& c) {
    // Checked again on the blocking pool: another task may have loaded the listing since the
    // caller looked, and loading it twice would replace Entry objects already handed out.
    if (map_.contains(path)) {
        return {};
    }
    auto loaded = load_listing(VPath(path), std::nullopt, c);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    return {};
}

// Recursion supplies the parent entry. With only "/" in memory, loading "/a/b" finds no listing
// for "/a" and calls itself for "/a" and the name "b"; that call takes "a" from the root, stores
// the listing of "/a" and returns the entry "b", from which "/a/b" is then built.
Result<EntryPtr> DirCache::load_listing(const VPath& path, std::optional<std::string_view> child,
                                        DbConnection& c) {
    const std::string key = path.str();
    // Ends the climb. The root has no parent entry to build from, so its listing must already be
    // in memory for any load to succeed.
    if (path.is_root()) {
        return std::unexpected(CoreError(ErrorKind::NotFound, "parent not found for " + key));
    }
    const std::string name = utf8_lossy(path.file_name());
    const VPath parent = path.parent();
    // The folder's own entry is looked up inside its parent's listing, which
    // is not copied: a folder of many sub-folders would be copied once for
    // each of them.
    std::optional<EntryPtr> folder = map_.visit(
        parent.str(), [&](const CachedItem& item) { return first_child_named(item, name); });
    // An empty optional means the parent's listing is not in memory and has to be loaded; a null
    // pointer, tested next, means the listing is there but has no such child.
    if (!folder) {
        auto loaded = load_listing(parent, name, c);
        if (!loaded) {
            return loaded;
        }
        folder = std::move(*loaded);
    }
    if (!*folder) {
        return std::unexpected(
            CoreError(ErrorKind::NotFound, "parent entry not found for " + key));
    }
    auto stored = read_stored_listing(c, key);
    if (!stored) {
        return std::unexpected(stored.error());
    }
    if (!*stored) {
        return std::unexpected(CoreError(ErrorKind::NotFound, "cached_item not found for " + key));
    }
    // Taken before the entries are made: a rename meanwhile makes the order
    // found below unusable.
    const std::uint64_t generation = entry_rename_generation();
    CachedItem item;
    item.insert_time = (*stored)->insert_time;
    // The database does not tell an expired fetched listing from one a local
    // change invented: an expired one answers only for the names it holds.
    item.partial = item.insert_time <= kExpiredInsertTime;
    item.children.reserve((*stored)->rows.size());
    Entry::RowAccount account;
    for (auto& row : (*stored)->rows) {
        // The name stays in the row until the entry is made: a failure names it.
        auto entry = Entry::new_from_entry_data(std::move(row), **folder, account);
        if (!entry) {
            TV_ERROR(kTarget, "load_entry_from_db entry {}, parent {} error {}", row.name,
                     debug_quoted((*folder)->get_path()), entry.error().diagnostic());
            // One bad row gives up the whole listing. Nothing has been put into the map under this
            // key yet, so no listing with gaps appears; ancestors loaded on the way stay.
            return std::unexpected(entry.error());
        }
        (*entry)->set_parent(**folder);
        item.children.push_back(std::move(*entry));
    }
    // The query sorts by the stored names, but the binary search compares the names the entries
    // report, so the order is confirmed on those.
    if (in_name_order(item.children)) {
        item.name_order_generation = generation;
    }
    // Must come before the insertion, which moves `item` away.
    EntryPtr found = child ? first_child_named(item, *child) : nullptr;
    map_.insert_or_assign(key, std::move(item));
    return found;
}

// ---- map access -------------------------------------------------------------------------

std::optional<CachedItem> DirCache::get_item(const VPath& path) const {
    return map_.get(path.str());
}

void DirCache::for_each_item(
    const std::function<void(const std::string&, const CachedItem&)>& fn) const {
    map_.for_each(fn);
}

void DirCache::remove_cached_listings_under(const VPath& path) {
    const std::string prefix = path.str();
    map_.retain([&](const std::string& key, CachedItem&) { return !at_or_under(key, prefix); });
}

void DirCache::remove_cached_ancestor_listings(const VPath& path) {
    // Serves as a walk that may change items, since for_each passes them as const; returning true
    // keeps each of them. For "/a/b" this marks "/", "/a" and "/a/b", but not "/a/b/c".
    map_.retain([&](const std::string& key, CachedItem& item) {
        if (path.starts_with(VPath(key))) item.insert_time = kExpiredInsertTime;
        return true;
    });
}

// Pass the listing's own pointer: it accounts for a use count of 1, whereas a copy made for the
// call would raise it to 2 and make the entry look used.
bool DirCache::is_referenced(const EntryPtr& entry) {
    return entry.use_count() > 1 || entry->share_count() > 1;
}

// ---- sweeping -------------------------------------------------------------------------------

std::size_t DirCache::sweep() {
    const bool persisted = persistence_on();
    const std::uint64_t global_ttl = get_system_settings().dir_cache_ttl_secs;
    const FileTime at = now();
    auto& properties = file_properties();
    return map_.retain([&](const std::string& key, CachedItem& item) {
        // The root stays for good, because load_listing cannot restore it and needs it for the
        // folders below.
        if (key == "/") {
            return true;
        }
        // Finished writers are forgotten first, so that an empty list below means no write is
        // still running. Until a write ends, the database may lack the listing's latest state.
        std::erase_if(item.pending_writes,
                      [](const TaskHandle<VoidResult>& h) { return h.is_finished(); });
        const std::uint64_t lifetime =
            properties.get_effective_dir_cache_time_secs(VPath(key), global_ttl);
        const auto age = age_secs(item.insert_time, at);
        // Two ways to qualify: persistence is on and no write is pending, whatever the age, since
        // the listing can be loaded again; or the lifetime is over. Without persistence, a
        // lifetime of 0 keeps the listing.
        const bool candidate = (persisted && item.pending_writes.empty()) ||
                               (lifetime != 0 && age && static_cast<std::uint64_t>(*age) > lifetime);
        if (!candidate) {
            return true;
        }
        // One child in use keeps the whole listing. Dropping it would let a later load create a
        // second Entry object beside the one still held elsewhere.
        for (const auto& child : item.children) {
            if (is_referenced(child)) {
                return true;
            }
        }
        return false;
    });
}

void DirCache::start_sweeper() {
    // Makes the check and the start one step, so two callers cannot both start a thread.
    std::lock_guard lock(sweeper_mutex_);
    if (sweeper_.joinable()) {
        return;
    }
    sweeper_ = std::jthread([this](std::stop_token stop) {
        // Guards no data; the condition variable merely needs a lock to wait with.
        std::mutex idle;
        std::unique_lock lock(idle);
        while (!stop.stop_requested()) {
            // The predicate is always false, so the wait ends by time-out or stop request and a
            // stray wake-up causes no early pass.
            sweeper_wake_.wait_for(lock, stop, kSweepInterval, [] { return false; });
            if (stop.stop_requested()) {
                break;
            }
            const std::size_t dropped = sweep();
            if (dropped > 0) {
                TV_DEBUG(kTarget, "sweeper dropped {} listings", dropped);
            }
        }
    });
}

// ---- the process-wide cache -------------------------------------------------------------------

DirCache& dir_cache() {
    // Built first, so that the file properties outlive the sweeper.
    (void)file_properties();
    static DirCache cache([](std::vector<ChangeEvent> events) {
        send_change_events(*get_file_system(), std::move(events), true);
    });
    return cache;
}

Task<void> init_dir_cache() {
    DirCache& cache = dir_cache();
    auto open = []() -> Result<std::shared_ptr<DbPool>> {
        auto pool = DbPool::open(dir_cache_db_path());
        if (!pool) {
            return pool;
        }
        // Returned to the pool when this lambda ends, before the cache gets to use the pool.
        auto connection = (*pool)->acquire();
        if (!connection) {
            TV_ERROR(kTarget, "initialze_sqlite failed: no database connection");
        } else {
            (void)initialze_sqlite(**connection);
        }
        return pool;
    };
    auto pool = co_await spawn_blocking(open);
    if (pool) {
        cache.attach_pool(std::move(*pool));
    } else {
        TV_ERROR(kTarget, "Failed to create pool. {}; the directory cache stays in memory only",
                 pool.error().diagnostic());
    }
    // Started with or without a database, since listings past their lifetime are dropped in both
    // cases.
    cache.start_sweeper();
    auto load = [] { file_properties().load_file_properties(); };
    co_await spawn_blocking(load);
}

}  // namespace cloudapi::cache::dir_cache
