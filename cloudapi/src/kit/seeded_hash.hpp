// Hashing with a key drawn at random once per process, for the hash tables
// of the containers in this folder.
//
// Keys often come from outside (paths and names from a listing or the API).
// Text keys are hashed with keyed SipHash, so nobody can choose keys that
// pile up in one bucket or shard without knowing the key. Other keys use
// their own hash with the process key mixed in, which still varies the
// placement from run to run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>

namespace cloudapi::kit {

// The random key of this process (drawn on first use).
std::uint64_t process_hash_seed();

// Keyed SipHash-2-4 of the bytes, under the process key.
std::uint64_t seeded_hash_bytes(std::string_view bytes);

// A strong 64-bit finaliser: every input bit affects every output bit.
constexpr std::uint64_t mix_hash(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

template <class K, class Hash = std::hash<K>>
struct SeededHash {
    [[no_unique_address]] Hash hash;

    std::size_t operator()(const K& key) const {
        if constexpr (std::is_same_v<Hash, std::hash<K>> &&
                      std::is_convertible_v<const K&, std::string_view>) {
            return static_cast<std::size_t>(seeded_hash_bytes(std::string_view(key)));
        } else {
            return static_cast<std::size_t>(
                mix_hash(static_cast<std::uint64_t>(hash(key)) ^ process_hash_seed()));
        }
    }
};

// For indexes that hold a key by reference into the node that owns it.
template <class K, class Hash = std::hash<K>>
struct SeededRefHash {
    [[no_unique_address]] SeededHash<K, Hash> hash;
    std::size_t operator()(std::reference_wrapper<const K> key) const { return hash(key.get()); }
};

template <class K, class KeyEqual = std::equal_to<K>>
struct RefKeyEqual {
    [[no_unique_address]] KeyEqual equal;
    bool operator()(std::reference_wrapper<const K> a, std::reference_wrapper<const K> b) const {
        return equal(a.get(), b.get());
    }
};

}  // namespace cloudapi::kit
