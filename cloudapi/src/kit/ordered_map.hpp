// A map that keeps its keys in the order they were first inserted.
//
// Lookup by key is a hash lookup; iteration runs in insertion order.
// Assigning to a key that is present keeps its place; erasing a key keeps
// the order of the others. Not thread-safe: guard it with a lock when it is
// shared.
//
// The entries live in a list (whose nodes never move); the index maps each
// key, held by reference into its list node, to that node.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "kit/seeded_hash.hpp"

namespace cloudapi::kit {

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class OrderedMap {
public:
    using value_type = std::pair<const K, V>;
    using iterator = typename std::list<value_type>::iterator;
    using const_iterator = typename std::list<value_type>::const_iterator;

    OrderedMap() = default;
    OrderedMap(const OrderedMap& other) {
        for (const auto& [key, value] : other.entries_) {
            try_emplace(key, value);
        }
    }
    OrderedMap& operator=(const OrderedMap& other) {
        if (this != &other) {
            *this = OrderedMap(other);
        }
        return *this;
    }
    // Moving hands over the list nodes, so the moved index stays valid.
    OrderedMap(OrderedMap&&) = default;
    OrderedMap& operator=(OrderedMap&&) = default;

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }

    iterator begin() noexcept { return entries_.begin(); }
    iterator end() noexcept { return entries_.end(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

    iterator find(const K& key) {
        auto it = index_.find(std::cref(key));
        return it == index_.end() ? entries_.end() : it->second;
    }
    const_iterator find(const K& key) const {
        auto it = index_.find(std::cref(key));
        return it == index_.end() ? entries_.cend() : const_iterator(it->second);
    }

    bool contains(const K& key) const { return index_.contains(std::cref(key)); }

    // The value under key, or nullptr; valid until that key is erased.
    V* get(const K& key) {
        auto it = find(key);
        return it == entries_.end() ? nullptr : &it->second;
    }
    const V* get(const K& key) const {
        auto it = find(key);
        return it == entries_.end() ? nullptr : &it->second;
    }

    // Appends V(args...) under key unless key is present. Returns the
    // position of key and whether it was inserted.
    template <class... Args>
    std::pair<iterator, bool> try_emplace(K key, Args&&... args) {
        if (auto it = index_.find(std::cref(key)); it != index_.end()) {
            return {it->second, false};
        }
        entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                              std::forward_as_tuple(std::forward<Args>(args)...));
        auto pos = std::prev(entries_.end());
        try {
            index_.emplace(std::cref(pos->first), pos);
        } catch (...) {
            entries_.pop_back();
            throw;
        }
        return {pos, true};
    }

    // Sets key to value; a new key goes last, a present key keeps its place.
    std::pair<iterator, bool> insert_or_assign(K key, V value) {
        if (auto it = index_.find(std::cref(key)); it != index_.end()) {
            it->second->second = std::move(value);
            return {it->second, false};
        }
        return try_emplace(std::move(key), std::move(value));
    }

    // Removes key; returns whether it was present.
    bool erase(const K& key) {
        auto it = index_.find(std::cref(key));
        if (it == index_.end()) {
            return false;
        }
        auto pos = it->second;
        index_.erase(it);
        entries_.erase(pos);
        return true;
    }

    // Removes the entry at pos; returns the position after it.
    iterator erase(const_iterator pos) {
        index_.erase(std::cref(pos->first));
        return entries_.erase(pos);
    }

    void clear() noexcept {
        index_.clear();
        entries_.clear();
    }

private:
    std::list<value_type> entries_;
    std::unordered_map<std::reference_wrapper<const K>, iterator, SeededRefHash<K, Hash>,
                       RefKeyEqual<K, KeyEqual>> index_;
};

}  // namespace cloudapi::kit
