/*
 * Keeps a share's locks in one vector and answers which of them conflict with, cover or lie below
 * a path. Paths are compared through their keys, so covers and is_below are the base of nearly
 * every operation. No timer runs: expired locks are swept out at the start of the operations that
 * read the table for an answer. Results are copies, which stay valid but may be outdated once the
 * mutex is released.
 */
#include "net/webdav/lock_table.hpp"

#include <algorithm>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "net/webdav/dav_paths.hpp"

namespace cloudapi::net::webdav {

namespace {

using Clock = std::chrono::steady_clock;

// A request for 600 seconds gets 600, while 7200 or no value gets 3600. The steady clock keeps
// expiry independent of changes to the system time.
void set_expiry(DavLock& lock, std::optional<std::chrono::seconds> timeout) {
    lock.timeout = timeout ? std::min(*timeout, kMaxLockTimeout) : kMaxLockTimeout;
    lock.expires = Clock::now() + *lock.timeout;
}

std::string new_token() {
    // One generator per thread, because separate tables have separate mutexes and could otherwise
    // use it at the same time.
    thread_local boost::uuids::random_generator generator;
    return "opaquelocktoken:" + boost::uuids::to_string(generator());
}

}  // namespace

// Despite the name, a path counts as below itself.
bool LockTable::is_below(std::string_view path, std::string_view ancestor) const {
    return is_at_or_below(key(path), key(ancestor));
}

bool LockTable::covers(const DavLock& lock, std::string_view path) const {
    return key(lock.root) == key(path) || (lock.deep && is_below(path, lock.root));
}

// The caller must hold the mutex.
void LockTable::drop_expired() {
    const auto now = Clock::now();
    std::erase_if(locks_, [now](const DavLock& lock) { return lock.expires <= now; });
}

std::expected<DavLock, LockRefusal> LockTable::acquire(std::string root, bool shared, bool deep,
                                                       std::string owner_xml,
                                                       std::optional<std::string> principal,
                                                       std::optional<std::chrono::seconds> timeout,
                                                       std::string client) {
    std::lock_guard guard(mutex_);
    drop_expired();
    std::size_t of_client = 0;
    for (const DavLock& held : locks_) {
        // The second half matters for deep requests: a deep lock on /a has to notice an existing
        // lock on /a/b, which does not itself cover /a.
        const bool in_the_way = covers(held, root) || (deep && is_below(held.root, root));
        if (in_the_way && (!shared || !held.shared)) return std::unexpected(LockRefusal::Conflict);
        if (held.client == client) ++of_client;
    }
    // True from 3072 held locks on (4096 - 1024). From there a client with 16 locks is refused
    // while one with 15 still gets another, until the table reaches 4096.
    const bool into_the_kept_room = locks_.size() >= kMaxLocksPerShare - kLocksKeptForNewClients;
    if (locks_.size() >= kMaxLocksPerShare || of_client >= kMaxLocksPerClient ||
        (into_the_kept_room && of_client >= kFewLocks)) {
        return std::unexpected(LockRefusal::TooMany);
    }
    DavLock lock{new_token(), std::move(root), shared, deep, std::move(owner_xml),
                 std::move(principal), std::move(client), std::nullopt, {}};
    set_expiry(lock, timeout);
    locks_.push_back(lock);
    return lock;
}

std::optional<DavLock> LockTable::refresh(std::string_view path, std::string_view token,
                                          std::optional<std::chrono::seconds> timeout) {
    std::lock_guard guard(mutex_);
    drop_expired();
    for (DavLock& lock : locks_) {
        if (lock.token == token && covers(lock, path)) {
            // The new time counts from now and replaces the old one, so a renewal can also shorten
            // a lock.
            set_expiry(lock, timeout);
            return lock;
        }
    }
    return std::nullopt;
}

bool LockTable::release(std::string_view path, std::string_view token) {
    std::lock_guard guard(mutex_);
    drop_expired();
    const auto removed = std::erase_if(
        locks_, [&](const DavLock& lock) { return lock.token == token && covers(lock, path); });
    return removed > 0;
}

std::vector<DavLock> LockTable::covering(std::string_view path) {
    std::lock_guard guard(mutex_);
    drop_expired();
    std::vector<DavLock> out;
    for (const DavLock& lock : locks_) {
        if (covers(lock, path)) out.push_back(lock);
    }
    return out;
}

std::vector<DavLock> LockTable::at_or_below(std::string_view path) {
    std::lock_guard guard(mutex_);
    drop_expired();
    std::vector<DavLock> out;
    for (const DavLock& lock : locks_) {
        if (covers(lock, path) || is_below(lock.root, path)) out.push_back(lock);
    }
    return out;
}

FolderLocks LockTable::for_listing(std::string_view path) {
    FolderLocks view;
    // The view calls back into this table for keys, so the table must outlive it.
    view.key_ = [this](std::string_view p) { return key(p); };
    const std::string folder = key(path);
    // at_or_below locks the mutex itself; holding it here as well would deadlock.
    for (DavLock& lock : at_or_below(path)) {
        const std::string root = key(lock.root);
        // Locks on the folder or above it reach the children only when deep; a shallow lock on the
        // folder is left out.
        if (root == folder || !is_at_or_below(root, folder)) {
            if (lock.deep) view.inherited_.push_back(std::move(lock));
        } else {
            // Locks further down are filed under their own root too, where a lookup for a direct
            // child does not find them.
            view.on_child_[root].push_back(std::move(lock));
        }
    }
    return view;
}

std::vector<DavLock> FolderLocks::covering_child(std::string_view path) const {
    std::vector<DavLock> out = inherited_;
    if (auto found = on_child_.find(key_(path)); found != on_child_.end()) {
        out.insert(out.end(), found->second.begin(), found->second.end());
    }
    return out;
}

void LockTable::remove_at_or_below(std::string_view path) {
    std::lock_guard guard(mutex_);
    // Deep locks on ancestors stay, since their roots are not below the path.
    std::erase_if(locks_, [this, path](const DavLock& lock) { return is_below(lock.root, path); });
}

}  // namespace cloudapi::net::webdav
