// A concurrent hash map split into shards, each a hash table behind its own
// reader-writer lock, so that threads working on different keys rarely meet.
//
// A lookup holds one shard's read lock while it copies what it returns; a
// change holds one shard's write lock; a walk over the whole map locks the
// shards one after the other, so it sees each shard at one moment but not the
// whole map at one moment. No lock is ever held once a member function has
// returned, so none is held across a co_await.
//
// The functions passed to update, erase_if, for_each and retain run under a
// shard lock: they must not use the same map (that would deadlock) and must
// not block or wait. Values removed by erase, erase_if, insert_or_assign,
// retain and clear are destroyed after the lock is released, so a value's
// destructor may use the map.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/seeded_hash.hpp"

namespace cloudapi::kit {

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class ShardedMap {
    using Table = std::unordered_map<K, V, SeededHash<K, Hash>, KeyEqual>;

public:
    // Four shards per processor, rounded up to a power of two.
    ShardedMap() : ShardedMap(4 * std::max(1u, std::thread::hardware_concurrency())) {}

    // shard_count is rounded up to a power of two, and to at least 2.
    explicit ShardedMap(std::size_t shard_count) {
        const std::size_t n = std::bit_ceil(std::clamp<std::size_t>(shard_count, 2, kMaxShards));
        shards_ = std::make_unique<Shard[]>(n);
        shard_count_ = n;
        shift_ = 64 - std::countr_zero(n);
    }

    ShardedMap(const ShardedMap&) = delete;
    ShardedMap& operator=(const ShardedMap&) = delete;

    std::size_t shard_count() const noexcept { return shard_count_; }

    // A copy of the value under key.
    std::optional<V> get(const K& key) const {
        const Shard& shard = shard_for(key);
        std::shared_lock lock(shard.mutex);
        auto it = shard.table.find(key);
        if (it == shard.table.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    // fn(const V&)'s result on the value under key, with the shard's read
    // lock held (for a look inside a large value without copying it);
    // nullopt when key is absent.
    template <class Fn>
    std::optional<std::invoke_result_t<Fn, const V&>> visit(const K& key, Fn&& fn) const {
        const Shard& shard = shard_for(key);
        std::shared_lock lock(shard.mutex);
        auto it = shard.table.find(key);
        if (it == shard.table.end()) {
            return std::nullopt;
        }
        return std::invoke(fn, it->second);
    }

    bool contains(const K& key) const {
        const Shard& shard = shard_for(key);
        std::shared_lock lock(shard.mutex);
        return shard.table.contains(key);
    }

    // Sets key to value; returns the value it replaced, if any.
    std::optional<V> insert_or_assign(K key, V value) {
        Shard& shard = shard_for(key);
        std::optional<V> old;
        std::unique_lock lock(shard.mutex);
        auto [it, inserted] = shard.table.try_emplace(std::move(key), std::move(value));
        if (!inserted) {
            old.emplace(std::move(it->second));
            it->second = std::move(value);
        }
        lock.unlock();
        return old;
    }

    // Inserts V(args...) unless key is present, as one step. Returns whether
    // it inserted, and a copy of the value now under key.
    template <class... Args>
    std::pair<bool, V> try_emplace(K key, Args&&... args) {
        Shard& shard = shard_for(key);
        std::unique_lock lock(shard.mutex);
        auto [it, inserted] = shard.table.try_emplace(std::move(key), std::forward<Args>(args)...);
        return {inserted, it->second};
    }

    // As try_emplace, but builds the value with make() only when key is
    // absent (make runs under the shard's write lock: keep it short).
    template <class Make>
    std::pair<bool, V> try_emplace_with(K key, Make&& make) {
        Shard& shard = shard_for(key);
        std::unique_lock lock(shard.mutex);
        auto it = shard.table.find(key);
        if (it != shard.table.end()) {
            return {false, it->second};
        }
        it = shard.table.emplace(std::move(key), std::forward<Make>(make)()).first;
        return {true, it->second};
    }

    // Removes key; returns its value, if it was present.
    std::optional<V> erase(const K& key) {
        return erase_if(key, [](const V&) { return true; });
    }

    // Removes key if pred(const V&) holds for its value, as one step; returns
    // the removed value.
    template <class Pred>
    std::optional<V> erase_if(const K& key, Pred&& pred) {
        Shard& shard = shard_for(key);
        std::optional<V> removed;
        std::unique_lock lock(shard.mutex);
        auto it = shard.table.find(key);
        if (it != shard.table.end() && std::invoke(pred, std::as_const(it->second))) {
            removed.emplace(std::move(it->second));
            shard.table.erase(it);
        }
        lock.unlock();
        return removed;
    }

    // Calls fn(V&) on the value under key with the shard's write lock held.
    // Returns whether key was present when fn returns nothing, otherwise
    // fn's result, or nullopt when key was absent.
    template <class Fn>
    auto update(const K& key, Fn&& fn) {
        using R = std::invoke_result_t<Fn, V&>;
        Shard& shard = shard_for(key);
        std::unique_lock lock(shard.mutex);
        auto it = shard.table.find(key);
        if constexpr (std::is_void_v<R>) {
            if (it == shard.table.end()) {
                return false;
            }
            std::invoke(fn, it->second);
            return true;
        } else {
            if (it == shard.table.end()) {
                return std::optional<R>();
            }
            return std::optional<R>(std::invoke(fn, it->second));
        }
    }

    // Calls fn(const K&, const V&) for every entry, shard by shard, each
    // under that shard's read lock.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (std::size_t i = 0; i < shard_count_; ++i) {
            const Shard& shard = shards_[i];
            std::shared_lock lock(shard.mutex);
            for (const auto& [key, value] : shard.table) {
                std::invoke(fn, key, value);
            }
        }
    }

    // Keeps the entries for which pred(const K&, V&) holds and removes the
    // rest, shard by shard, each under that shard's write lock. Returns the
    // number removed.
    template <class Pred>
    std::size_t retain(Pred&& pred) {
        std::size_t removed = 0;
        for (std::size_t i = 0; i < shard_count_; ++i) {
            Shard& shard = shards_[i];
            std::vector<typename Table::node_type> dropped;
            {
                std::unique_lock lock(shard.mutex);
                for (auto it = shard.table.begin(); it != shard.table.end();) {
                    auto next = std::next(it);
                    if (!std::invoke(pred, std::as_const(it->first), it->second)) {
                        dropped.push_back(shard.table.extract(it));
                    }
                    it = next;
                }
            }
            removed += dropped.size();
        }
        return removed;
    }

    // The number of entries, summed shard by shard.
    std::size_t size() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < shard_count_; ++i) {
            std::shared_lock lock(shards_[i].mutex);
            n += shards_[i].table.size();
        }
        return n;
    }

    bool empty() const { return size() == 0; }

    void clear() {
        for (std::size_t i = 0; i < shard_count_; ++i) {
            Table dropped;
            std::unique_lock lock(shards_[i].mutex);
            dropped.swap(shards_[i].table);
        }
    }

private:
    static_assert(sizeof(std::size_t) == 8, "shard selection takes the top bits of a 64-bit hash");
    static constexpr std::size_t kMaxShards = std::size_t{1} << 16;

    // One cache line apart, so that locking one shard does not slow its
    // neighbours.
    struct alignas(64) Shard {
        mutable std::shared_mutex mutex;
        Table table;
    };

    // The top bits choose the shard; the table inside uses the low bits (and
    // a modulus), so the two choices stay independent.
    Shard& shard_for(const K& key) const { return shards_[hasher_(key) >> shift_]; }

    std::unique_ptr<Shard[]> shards_;
    std::size_t shard_count_ = 0;
    int shift_ = 0;
    [[no_unique_address]] SeededHash<K, Hash> hasher_;
};

}  // namespace cloudapi::kit
