// Entries whose stored content hashes were reset (the storage refused them),
// so that the reader feeding an upload computes them afresh. An entry read
// through a linked entry is marked by its last linked entry.
#pragma once

#include "vfs/entry/entry.hpp"

namespace cloudapi::transfers::queue {

using vfs::entry::Entry;

// Clears the hashes of the entry (or its last linked entry) and marks its id
// once.
void reset_entry_hashes(const Entry& entry);

// Whether the entry (or its last linked entry) is marked.
bool is_hash_reset(const Entry& entry);

}  // namespace cloudapi::transfers::queue
