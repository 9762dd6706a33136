// The directory cache beside a plain std::unordered_map from folder path to a
// copied std::vector of the same records, for a tree of 1,000,000 entries in
// 10,000 folders: look-ups of a cached listing (persistence off and on),
// heap bytes per cached entry, and loading the whole tree back from SQLite
// after a restart. BM_<Group>_Peer is the reference of BM_<Group>_Ours.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vfs/provider/apisearch.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "cache/dir_cache/dir_cache_db.hpp"
#include "vfs/entry/entry.hpp"
#include "settings/system_settings.hpp"
#include "kit/runtime.hpp"

namespace {

using cloudapi::cache::dir_cache::CachedItem;
using cloudapi::cache::dir_cache::DbPool;
using cloudapi::cache::dir_cache::DirCache;
using cloudapi::cache::dir_cache::initialze_sqlite;
using cloudapi::cache::dir_cache::read_stored_listing;
using cloudapi::kit::Task;
using cloudapi::kit::VPath;
using cloudapi::kit::block_on;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::update_system_settings;
using cloudapi::vfs::ChangeEvent;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryData;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;

using namespace cloudapi;

constexpr int kFolders = 10000;
constexpr int kPerFolder = 100;

// Must spell the same path as the names given to the entries in tree(), "bench" and then "folder"
// plus the number: it is the key under which the cache, the peer map and the database are all
// asked for a folder.
std::string folder_path(int f) { return "/bench/folder" + std::to_string(f); }

// Bytes in use in malloc's arenas. Blocks that glibc serves with mmap are counted in another field
// and do not appear here.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

struct Tree {
    std::filesystem::path dir;
    // The search storage: always known to the registry, so stored rows load.
    cloudapi::vfs::provider::SharedProvider storage = cloudapi::vfs::provider::get_search_api();
    EntryPtr root = std::make_shared<Entry>(Entry::new_root());
    std::unique_ptr<DirCache> cache;
    std::unordered_map<std::string, std::vector<EntryData>> peer;
    double bytes_per_entry = 0;
    double peer_bytes_per_entry = 0;
};

// Changes settings shared by the whole process, so a benchmark that turns persistence on turns it
// off again before it returns.
void set_persistence(bool on, const std::filesystem::path& dir) {
    update_system_settings([&](SystemSettings& s) {
        s.dir_cache_persistence = on;
        s.dir_cache_persistence_location = dir;
        s.dir_cache_ttl_secs = 0;
    });
}

// Gives null when the file cannot be opened. Otherwise initialze_sqlite has run on one connection
// before the pool is handed out.
std::shared_ptr<DbPool> open_pool(const std::filesystem::path& dir) {
    auto pool = DbPool::open(dir / "dir_cache.sqlite");
    if (!pool) return nullptr;
    if (auto connection = (*pool)->acquire()) (void)initialze_sqlite(**connection);
    return *pool;
}

// Built on the first call and shared by the benchmarks after that. Between benchmarks the cache
// has no pool attached and persistence is off; whoever changes that has to restore it.
Tree& tree() {
    static Tree t = [] {
        Tree t;
        t.dir = std::filesystem::temp_directory_path() / "tavrin-dir-cache-bench";
        // Removes the database of an earlier run, so that only rows of this run can be read back.
        std::filesystem::remove_all(t.dir);
        std::filesystem::create_directories(t.dir);
        // The tree is filled in memory only; stored_tree() writes it to SQLite later.
        set_persistence(false, t.dir);
        t.cache = std::make_unique<DirCache>([](std::vector<ChangeEvent>) {});
        const auto bench_folder = std::make_shared<Entry>(
            Entry::make(EntryAttr::make("bench", "bench", FileType::Directory), *t.storage));
        bench_folder->set_parent(*t.root);
        std::vector<EntryPtr> folders;
        for (int f = 0; f < kFolders; ++f) {
            auto folder = std::make_shared<Entry>(Entry::make(
                EntryAttr::make("d" + std::to_string(f), "folder" + std::to_string(f),
                                FileType::Directory),
                *t.storage));
            folder->set_parent(*bench_folder);
            folders.push_back(folder);
        }
        // Listings go in from the root down: "/" holds the bench folder, "/bench" the 10,000
        // folders, and the loop below adds the files of each.
        block_on(t.cache->insert_entries_with_cached_item_into_db_internal(
            VPath("/"), {bench_folder}, true, false, false));
        block_on(t.cache->insert_entries_with_cached_item_into_db_internal(
            VPath("/bench"), folders, false, false, false));
        // Taken after the folder entries exist, so the growth covers the files and their listings
        // only. A growth of 300,000,000 bytes over the 10,000 * 100 files would give 300 bytes per
        // entry.
        const std::size_t before = heap_in_use();
        for (int f = 0; f < kFolders; ++f) {
            std::vector<EntryPtr> children;
            children.reserve(kPerFolder);
            for (int i = 0; i < kPerFolder; ++i) {
                auto child = std::make_shared<Entry>(Entry::make(
                    EntryAttr::make("f" + std::to_string(f) + "-" + std::to_string(i),
                                    "file-" + std::to_string(i) + ".txt", FileType::RegularFile),
                    *t.storage));
                child->set_parent(*folders[f]);
                children.push_back(std::move(child));
            }
            block_on(t.cache->insert_entries_with_cached_item_into_db_internal(
                VPath(folder_path(f)), std::move(children), false, false, false));
        }
        t.bytes_per_entry =
            static_cast<double>(heap_in_use() - before) / (double(kFolders) * kPerFolder);
        // A new baseline, so that the cache's own memory is not charged to the peer.
        const std::size_t peer_before = heap_in_use();
        t.cache->for_each_item([&](const std::string& key, const CachedItem& item) {
            // Filled without a reserve, so spare capacity counts as the peer's memory: where the
            // vector doubles as it grows, 100 rows end up in room for 128.
            auto& rows = t.peer[key];
            for (const auto& child : item.children) rows.push_back(child->to_entry_data());
        });
        t.peer_bytes_per_entry =
            static_cast<double>(heap_in_use() - peer_before) / (double(kFolders) * kPerFolder);
        // The unique_ptr makes Tree move-only. Whether this return moves or is elided, the
        // DirCache stays at the same heap address.
        return t;
    }();
    return t;
}

// The library may call a benchmark several times to settle its iteration count, so each call sets
// up and restores the shared state itself, outside the timed loop.
void lookups(benchmark::State& state, bool persisted) {
    Tree& t = tree();
    std::shared_ptr<DbPool> pool;
    if (persisted) {
        pool = open_pool(t.dir);
        t.cache->attach_pool(pool);
    }
    set_persistence(persisted, t.dir);
    // The whole loop runs inside one coroutine, so block_on is paid once and not for each look-up.
    // The captures live in the closure, not in the coroutine, so run has to stay a named variable
    // that outlives the task.
    auto run = [&]() -> Task<void> {
        int n = 0;
        for (auto _ : state) {
            const VPath path(folder_path((n++ * 7919) % kFolders));
            auto listing = co_await t.cache->get_cached_subfiles(path, false, true);
            benchmark::DoNotOptimize(listing);
        }
    };
    block_on(run());
    set_persistence(false, t.dir);
    t.cache->attach_pool(nullptr);
    state.counters["bytes_per_entry"] = t.bytes_per_entry;
}

void BM_CachedListing_Ours(benchmark::State& state) { lookups(state, false); }
void BM_CachedListingPersisted_Ours(benchmark::State& state) { lookups(state, true); }

void peer_lookups(benchmark::State& state) {
    Tree& t = tree();
    int n = 0;
    for (auto _ : state) {
        // Goes through VPath as the cache's look-up does, so both sides pay for building the path.
        const std::string path = VPath(folder_path((n++ * 7919) % kFolders)).str();
        auto it = t.peer.find(path);
        // The copy is the cost being measured. The iterator is used unchecked because tree()
        // filled the map with every folder's listing.
        std::vector<EntryData> copy = it->second;
        benchmark::DoNotOptimize(copy);
    }
    state.counters["bytes_per_entry"] = t.peer_bytes_per_entry;
}
void BM_CachedListing_Peer(benchmark::State& state) { peer_lookups(state); }
// The map has no persistence; this repeats the plain look-up so that the persisted benchmark has a
// reference of its own name.
void BM_CachedListingPersisted_Peer(benchmark::State& state) { peer_lookups(state); }

// The tree written to SQLite, once.
std::shared_ptr<DbPool> stored_tree() {
    static std::shared_ptr<DbPool> pool = [] {
        Tree& t = tree();
        auto opened = open_pool(t.dir);
        // Persistence and the pool are both in place before the write and are taken away after it.
        // The returned pool stays open for the restart benchmarks.
        set_persistence(true, t.dir);
        t.cache->attach_pool(opened);
        (void)block_on(t.cache->add_cache_item_to_db_internal());
        t.cache->attach_pool(nullptr);
        set_persistence(false, t.dir);
        return opened;
    }();
    return pool;
}

// Loads every folder from SQLite into a new cache, as after a restart.
void BM_RestartLoad_Ours(benchmark::State& state) {
    Tree& t = tree();
    // Has to come before persistence is turned on: the first call of stored_tree() ends by turning
    // it off.
    auto pool = stored_tree();
    set_persistence(true, t.dir);
    for (auto _ : state) {
        // Made inside the loop, so building and destroying the cache are part of the measured
        // time.
        DirCache fresh([](std::vector<ChangeEvent>) {});
        fresh.attach_pool(pool);
        // The root listing is taken from the cache already in memory; the folders' listings are
        // then loaded through the pool.
        block_on(fresh.insert_entries_with_cached_item_into_db_internal(
            VPath("/"), t.cache->get_item(VPath("/"))->children, true, false, false));
        auto load = [&]() -> Task<void> {
            for (int f = 0; f < kFolders; ++f) {
                (void)co_await fresh.load_items_from_db(VPath(folder_path(f)));
            }
        };
        block_on(load());
        benchmark::DoNotOptimize(fresh.size());
    }
    set_persistence(false, t.dir);
}

// The same rows read back into the plain map.
void BM_RestartLoad_Peer(benchmark::State& state) {
    auto pool = stored_tree();
    for (auto _ : state) {
        auto connection = pool->acquire();
        std::unordered_map<std::string, std::vector<EntryData>> map;
        for (int f = 0; f < kFolders; ++f) {
            const std::string path = folder_path(f);
            // Yields plain rows, with no cache involved. A failed read and a folder without a
            // stored listing both leave that folder out of the map.
            auto stored = read_stored_listing(**connection, path);
            if (stored && *stored) map[path] = std::move((*stored)->rows);
        }
        benchmark::DoNotOptimize(map);
    }
}

BENCHMARK(BM_CachedListing_Peer);
BENCHMARK(BM_CachedListing_Ours);
BENCHMARK(BM_CachedListingPersisted_Peer);
BENCHMARK(BM_CachedListingPersisted_Ours);
// One iteration already loads all 10,000 folders. Building and storing the tree happens before the
// loop and is not timed.
BENCHMARK(BM_RestartLoad_Peer)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestartLoad_Ours)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
