// The in-memory lock store of the WebDAV engine (write locks, exclusive or
// shared, depth 0 or infinity, with time-outs). Locks live only as long as
// the process. One mutex guards the table; it is never held across a wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cloudapi::net::webdav {

struct DavLock {
    // "opaquelocktoken:" + a random UUID.
    std::string token;
    // The locked path, normalized.
    std::string root;
    bool shared = false;
    bool deep = false;
    // The owner element as the client sent it (XML), possibly empty.
    std::string owner_xml;
    // The principal of the request that took it, when there was one.
    std::optional<std::string> principal;
    // The client that took it (net::client_key), for the per-client cap.
    std::string client;
    // As granted: at most kMaxLockTimeout (absent only for a lock made
    // without the table).
    std::optional<std::chrono::seconds> timeout;
    std::chrono::steady_clock::time_point expires{};
};

// Every lock is held in memory until it ends: what one holds, how many one
// client and one share may hold, and how long one lives are bounded. A
// time-out asked for longer (or "Infinite") is granted as the cap, which a
// client sees in the answer and renews within.
inline constexpr std::size_t kMaxLockOwnerXml = 4096;
inline constexpr std::size_t kMaxLocksPerClient = 256;
inline constexpr std::size_t kMaxLocksPerShare = 4096;
// The share's last locks are kept for clients holding few: clients at their
// cap cannot take the whole share from a client that comes later.
inline constexpr std::size_t kLocksKeptForNewClients = 1024;
inline constexpr std::size_t kFewLocks = 16;
inline constexpr std::chrono::seconds kMaxLockTimeout{3600};

enum class LockRefusal : std::uint8_t {
    // A lock in the way.
    Conflict,
    // The client or the share holds as many locks as it may.
    TooMany,
};

// The locks of one folder's listing, taken from the table once: which of
// them cover each child, answered without the table's mutex and without
// going through every lock per child.
class FolderLocks {
public:
    // The locks covering the child at `path` (a path directly below the
    // folder): the folder's own deep locks and those taken on the child.
    std::vector<DavLock> covering_child(std::string_view path) const;

private:
    friend class LockTable;
    std::function<std::string(std::string_view)> key_;
    std::vector<DavLock> inherited_;
    std::unordered_map<std::string, std::vector<DavLock>> on_child_;
};

class LockTable {
public:
    // What locks compare paths by: two paths are one resource when their
    // keys are equal, so a backend that stores two names as one file (see
    // the share's names) has a lock on one hold against the other.
    using PathKey = std::function<std::string(std::string_view)>;

    // Paths compare as they are.
    LockTable() = default;
    explicit LockTable(PathKey key) : key_(std::move(key)) {}

    // Takes a lock unless one in the way conflicts (an exclusive lock meets
    // any lock, a shared one meets exclusive ones): at the path, at an
    // ancestor taken deep, or (for a deep request) below the path; or unless
    // `client` or the table already hold as many locks as they may.
    std::expected<DavLock, LockRefusal> acquire(std::string root, bool shared, bool deep, std::string owner_xml,
                                                std::optional<std::string> principal,
                                                std::optional<std::chrono::seconds> timeout,
                                                std::string client = {});
    // Renews the lock with that token when it covers `path`.
    std::optional<DavLock> refresh(std::string_view path, std::string_view token,
                                   std::optional<std::chrono::seconds> timeout);
    // Removes the lock with that token when it covers `path`.
    bool release(std::string_view path, std::string_view token);
    // The locks that cover a path: taken on it, or deep on an ancestor.
    std::vector<DavLock> covering(std::string_view path);
    // The locks that cover a path or lie below it.
    std::vector<DavLock> at_or_below(std::string_view path);
    // The locks a listing of the folder at `path` shows on its children.
    FolderLocks for_listing(std::string_view path);
    // Forgets every lock at or below the path (the resource went away).
    void remove_at_or_below(std::string_view path);

private:
    void drop_expired();
    std::string key(std::string_view path) const { return key_ ? key_(path) : std::string(path); }
    bool covers(const DavLock& lock, std::string_view path) const;
    bool is_below(std::string_view path, std::string_view ancestor) const;

    PathKey key_;

    std::mutex mutex_;
    std::vector<DavLock> locks_;
};

}  // namespace cloudapi::net::webdav
