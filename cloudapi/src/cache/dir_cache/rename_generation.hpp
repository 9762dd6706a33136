// A process-wide count of entry renames: it grows whenever an entry's name
// is set to a different text. A list of entries found in name order while the
// count had some value is still in name order while the count keeps it,
// provided the list itself was not changed; the directory cache relies on
// this to find a child in a large listing by binary search.
#pragma once

#include <atomic>
#include <cstdint>

namespace cloudapi::cache::dir_cache {

inline std::atomic<std::uint64_t> g_entry_rename_generation{1};

inline std::uint64_t entry_rename_generation() {
    return g_entry_rename_generation.load(std::memory_order_acquire);
}

inline void note_entry_renamed() {
    g_entry_rename_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace cloudapi::cache::dir_cache
