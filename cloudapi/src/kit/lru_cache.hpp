// A cache of at most `capacity` entries that drops the least recently used
// one when a new key would exceed the capacity. get and put count as a use.
//
// Not thread-safe: a cache shared between threads needs a lock around it
// (and a shared one must hand out copies, not the pointers get returns).
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "kit/seeded_hash.hpp"

namespace cloudapi::kit {

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class LruCache {
public:
    explicit LruCache(std::size_t capacity) : capacity_(capacity) {}
    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;

    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }

    // The value under key, marked as the most recently used, or nullptr.
    // The pointer is valid until the next put, erase or clear.
    V* get(const K& key) {
        auto it = index_.find(std::cref(key));
        if (it == index_.end()) {
            return nullptr;
        }
        entries_.splice(entries_.begin(), entries_, it->second);
        return &it->second->second;
    }

    // Whether key is cached; does not count as a use.
    bool contains(const K& key) const { return index_.contains(std::cref(key)); }

    // Sets key to value as the most recently used entry. Returns the entry
    // evicted to make room, if any (with a capacity of 0 that is the new
    // entry itself).
    std::optional<std::pair<K, V>> put(K key, V value) {
        if (auto it = index_.find(std::cref(key)); it != index_.end()) {
            it->second->second = std::move(value);
            entries_.splice(entries_.begin(), entries_, it->second);
            return std::nullopt;
        }
        if (capacity_ == 0) {
            return std::pair<K, V>(std::move(key), std::move(value));
        }
        std::optional<std::pair<K, V>> evicted;
        if (entries_.size() >= capacity_) {
            index_.erase(std::cref(entries_.back().first));
            evicted.emplace(std::move(entries_.back()));
            entries_.pop_back();
        }
        entries_.emplace_front(std::move(key), std::move(value));
        try {
            index_.emplace(std::cref(entries_.front().first), entries_.begin());
        } catch (...) {
            entries_.pop_front();
            throw;
        }
        return evicted;
    }

    // Removes key; returns its value, if it was cached.
    std::optional<V> erase(const K& key) {
        auto it = index_.find(std::cref(key));
        if (it == index_.end()) {
            return std::nullopt;
        }
        auto pos = it->second;
        index_.erase(it);
        std::optional<V> removed(std::move(pos->second));
        entries_.erase(pos);
        return removed;
    }

    void clear() noexcept {
        index_.clear();
        entries_.clear();
    }

private:
    using Entries = std::list<std::pair<K, V>>;

    std::size_t capacity_;
    // Most recently used first.
    Entries entries_;
    std::unordered_map<std::reference_wrapper<const K>, typename Entries::iterator,
                       SeededRefHash<K, Hash>, RefKeyEqual<K, KeyEqual>>
        index_;
};

}  // namespace cloudapi::kit
