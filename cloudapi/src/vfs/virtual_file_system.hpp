// The one process-wide file-system object: the root "/" of the virtual tree
// over every account, the path index, the table of open handles, the
// directory cache and the small shared caches that the drive adapter, the
// API, the WebDAV server, the upload queue and folder backup work on.
//
// Built on the first call of get_file_system() and never torn down. There is
// no lock over the whole object: every field brings its own (sharded maps,
// the handle counter's atomic, one mutex each for the process-name cache,
// the shared listings and the space-refresh slot, a reader-writer cell for
// the change listener). No lock of this object is held across a co_await.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vfs/provider/types.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/fh_table.hpp"
#include "vfs/fs/expiring_cache.hpp"
#include "vfs/path_index.hpp"
#include "vfs/shared_listings.hpp"
#include "kit/cell.hpp"
#include "kit/lru_cache.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi::cache::dir_cache {
class DirCache;
}  // namespace cloudapi::cache::dir_cache

namespace cloudapi::vfs {

using cache::dir_cache::DirCache;
using kit::Cell;
using kit::LruCache;
using kit::Task;
using kit::TaskHandle;
using entry::EntryPtr;
using fs::ExpiringCache;

class ChangeListener;

// A process is known by its id and its start time (clock ticks since boot),
// so that a reused id is a different process.
struct ProcessKey {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;

    bool operator==(const ProcessKey&) const = default;
};

struct ProcessKeyHash {
    std::size_t operator()(const ProcessKey& key) const noexcept {
        return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(key.pid) << 40) ^
                                          key.start_time);
    }
};

inline constexpr std::size_t kProcessNameCacheCapacity = 32;

class VirtualFileSystem {
public:
    // Built once, by get_file_system().
    VirtualFileSystem();
    VirtualFileSystem(const VirtualFileSystem&) = delete;
    VirtualFileSystem& operator=(const VirtualFileSystem&) = delete;

    // The root folder "/"; it belongs to no account.
    const EntryPtr root;
    // Entries registered under their full virtual path (files written here
    // and not yet uploaded, search results, reloaded uploads).
    PathIndex entries_by_path;
    // Open handles: number -> (process, entry).
    FhTable fh_table;
    // The directory cache of the process.
    DirCache& dir_cache;
    // Disk-space answers by path.
    ExpiringCache<provider::SpaceInfo> space_info_cache;
    // Account-membership answers by path.
    ExpiringCache<std::vector<provider::CloudMembership>> memberships_cache;
    // File-detail answers by path (their path rewritten into the tree).
    ExpiringCache<provider::FileDetailProperties> detail_properties_cache;
    // The answers of folders whose storage keeps no directory cache, shared
    // by their readers.
    SharedListings shared_listings;

    // The executable path of each process met lately; see get_process_name.
    struct ProcessNameCache {
        std::mutex lock;
        LruCache<ProcessKey, std::string, ProcessKeyHash> entries{kProcessNameCacheCapacity};
    };
    ProcessNameCache process_name_cache;
    // The one change listener; empty until start-up registers it.
    Cell<std::shared_ptr<ChangeListener>> change_listener;

    // The next handle number: 1, 2, 3, ...; never reused within a run.
    std::uint64_t next_fh() { return fh_table.next_fh(); }

    // Starts `task` to refresh disk-space answers unless the one started
    // before is still running.
    void start_space_refresh(Task<void> task);

private:
    std::mutex space_refresh_lock_;
    TaskHandle<void> space_refresh_task_;
};

// The process-wide file-system object, built on the first call (concurrent
// first callers wait for that one construction).
std::shared_ptr<VirtualFileSystem> get_file_system();

}  // namespace cloudapi::vfs
