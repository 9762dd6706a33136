// Answers kept per virtual path for two minutes (disk space, account
// memberships, file detail properties). A look-up reports whether the value
// is older than the lifetime and never removes anything: the caller decides
// what an old answer is worth.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kit/filetime.hpp"
#include "kit/sharded_map.hpp"

namespace cloudapi::vfs::fs {

using kit::FileTime;
using kit::ShardedMap;
using kit::filetime_now;

inline constexpr std::uint64_t kExpiringCacheTtlSecs = 120;

// Whether a value stored at `inserted` is expired at `now`: only when now is
// not earlier and the whole seconds between them exceed `ttl_secs`.
inline bool is_expired_at(FileTime inserted, FileTime now, std::uint64_t ttl_secs) {
    if (now < inserted) return false;
    return static_cast<std::uint64_t>(now - inserted) / 10'000'000 > ttl_secs;
}

template <class V>
class ExpiringCache {
public:
    struct Lookup {
        std::shared_ptr<const V> value;
        bool expired = false;
    };

    explicit ExpiringCache(std::uint64_t ttl_secs = kExpiringCacheTtlSecs) : ttl_secs_(ttl_secs) {}
    ExpiringCache(const ExpiringCache&) = delete;
    ExpiringCache& operator=(const ExpiringCache&) = delete;

    std::optional<Lookup> get(const std::string& path) const {
        auto stored = entries_.get(path);
        if (!stored) return std::nullopt;
        return Lookup{stored->second, is_expired_at(stored->first, filetime_now(), ttl_secs_)};
    }

    // Stores the value with the current time, replacing an older one.
    void insert(std::string path, std::shared_ptr<const V> value) {
        entries_.insert_or_assign(std::move(path), {filetime_now(), std::move(value)});
    }

    std::uint64_t ttl_secs() const { return ttl_secs_; }

private:
    ShardedMap<std::string, std::pair<FileTime, std::shared_ptr<const V>>> entries_;
    std::uint64_t ttl_secs_;
};

}  // namespace cloudapi::vfs::fs
