/*
 * Serializes work on paths by handing out one async mutex per path from a process-wide table. A
 * request's paths are turned into keys, sorted and stripped of duplicates, then awaited one after
 * another. The table keeps weak pointers, so holds and waiting coroutines own the mutexes, and its
 * own std::mutex is released before each wait.
 */
#include "vfs/fs/name_locks.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "vfs/entry/entry.hpp"
#include "vfs/entry/names.hpp"

namespace cloudapi::vfs::fs {

namespace {

struct NameLocks {
    std::mutex lock;
    // By entry::alike_path, so that "a:b" and the "a：b" it may open share
    // one lock; a lock goes with its last holder or waiter.
    std::unordered_map<std::string, std::weak_ptr<AsyncMutex>> by_path;
};

NameLocks& name_locks() {
    static NameLocks locks;
    return locks;
}

std::shared_ptr<AsyncMutex> lock_of(const std::string& key) {
    NameLocks& locks = name_locks();
    std::lock_guard guard(locks.lock);
    std::erase_if(locks.by_path, [](const auto& item) { return item.second.expired(); });
    auto& slot = locks.by_path[key];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<AsyncMutex>();
        slot = lock;
    }
    return lock;
}

}  // namespace

NameHold::~NameHold() {
    // Let go in the reverse order of taking.
    while (!held_.empty()) held_.pop_back();
}

Task<NameHold> hold_names(std::vector<std::string> paths) {
    for (auto& path : paths) path = entry::alike_path(path);
    std::sort(paths.begin(), paths.end());
    // Sorting has made equal keys adjacent. Locking one twice would make the coroutine wait for
    // itself, so "b", "a", "b" becomes "a", "b".
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    NameHold hold;
    for (const auto& path : paths) {
        auto lock = lock_of(path);
        auto guard = co_await lock->lock();
        hold.held_.push_back(NameHold::Held{std::move(lock), std::move(guard)});
    }
    co_return hold;
}

Task<NameHold> hold_name_of(const entry::Entry& entry, std::string also) {
    while (true) {
        const std::string path = entry.get_path();
        std::vector<std::string> paths{path};
        if (!also.empty()) paths.push_back(also);
        NameHold hold = co_await hold_names(std::move(paths));
        // The path is read again under the lock. On a mismatch the hold is destroyed before the
        // next round waits.
        if (entry.get_path() == path) co_return hold;
    }
}

}  // namespace cloudapi::vfs::fs
