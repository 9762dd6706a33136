// Closing handles of an entry and of the entries related to it (its local
// temporary file with its shadow, its linked entry), flushing a modified
// file, and deleting an entry at its storage. The file system's delete of a
// path or an entry, with its checks and bookkeeping, is fs/delete.hpp.
#pragma once

#include <cstdint>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/fh_table.hpp"
#include "kit/task.hpp"

namespace cloudapi {

// Gives back the entry's share of its downloader (files of HTTP-read
// storages), then closes the handle at the entry's storage.
Task<VoidResult> close_entry_handle(const Entry& entry, std::uint64_t fh);

// Closes the handle on the temporary file's entry and its shadow, on the
// linked entry and on the entry itself, always all of them; the first
// failure is reported.
Task<VoidResult> close_entry_file(const Entry& entry, std::uint64_t fh);

// Flushes a modified entry (its temporary file when it has one) through
// its storage and clears the modified flag: true when a flush was made,
// false when the entry was not modified. On failure the flag stays set.
Task<Result<bool>> flush_entry_file(const Entry& entry, std::uint64_t fh);

// Deletes an entry: takes every handle of its path out of the handle table
// and closes them (a failure ends the closing and is logged), then, under
// the entry's operation lock, deletes its local temporary file with the
// shadow (and empties the cell), or does nothing at any storage for a
// linked entry, or removes its downloader and deletes it at its storage.
// A failed delete is reported; after a storage delete the listings of the
// path and of every folder above it are fetched again on their next use.
Task<VoidResult> delete_entry(const Entry& entry, bool permanently);

}  // namespace cloudapi
