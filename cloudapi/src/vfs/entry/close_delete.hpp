// Closing handles of an entry and of the entries related to it (its local
// temporary file with its shadow, its linked entry), flushing a modified
// file, and deleting an entry at its storage. The file system's delete of a
// path or an entry, with its checks and bookkeeping, is fs/delete.hpp.
#pragma once

#include <cstdint>
#include <vector>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/fh_table.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs::entry {

using kit::Result;
using kit::Task;
using kit::VoidResult;

// Gives back the entry's share of its downloader (files of HTTP-read
// storages), then closes the handle at the entry's storage.
Task<VoidResult> close_entry_handle(const Entry& entry, std::uint64_t fh);

// Closes the handle on the temporary file's entry and its shadow, on the
// linked entry and on the entry itself, always all of them; the first
// failure is reported.
Task<VoidResult> close_entry_file(const Entry& entry, std::uint64_t fh);

// Flushes a modified entry (its temporary file when it has one) through
// its storage and clears the modified flag: true when there is content to
// commit (upload), false when the entry was not modified or is unlinked.
// An entry whose local copy failed is refused (EIO) without a flush; a
// failed flush marks it so.
Task<Result<bool>> flush_entry_file(const Entry& entry, std::uint64_t fh);

// Deletes an entry. A file that still has open handles is marked unlinked
// and loses only its name: its cloud object (or a local folder's file)
// goes at its storage, its local temporary file stays for the handles,
// which keep working; close_file_handle removes it after the last one.
// Otherwise (a folder: after its handles are taken out of the table and
// closed, a failure logged and the next one closed all the same), under
// the entry's operation lock, its local temporary file goes with the
// shadow (and the cell is emptied), or nothing happens at any storage for
// a linked entry, or its downloader goes and it is deleted at its storage.
// A failed delete is reported; after a storage delete the listings of the
// path and of every folder above it are fetched again on their next use.
Task<VoidResult> delete_entry(const Entry& entry, bool permanently);

// Before a step that takes a file's object from its storage while handles
// still read it (a delete, another file put in its place): where the
// storage keeps no object for open handles (HTTP-read storages), its whole
// content goes into a local copy that the entries of its handles share.
// Refused, with nothing changed, when the temporary folder has no room for
// it or the fetch fails. Nothing to do for a file with a local copy, or
// with no handle open. True when it made the copy.
Task<Result<bool>> keep_stored_content_for_handles(const Entry& entry);

// The handles of the table open on this entry's file: the entry itself or
// another entry of the same account and id (never a file unlinked before
// whose name this one took: that one has an id of its own by then).
std::vector<std::uint64_t> open_handles_of(const Entry& entry);

// Whether a handle reads the file that left the tree: one opened on it, or
// one the replacement marked as its. Where ids are paths the file that took
// its name has its id, and that file's handles must not keep the left
// file's copy, which nothing would remove once they close.
bool opened_on_left_file(const Entry& entry);

// Removes the entry's local temporary file (never its cloud object),
// empties the cell, the modified mark and the pinned download size, and
// drops its downloader: for a file unlinked while open,
// or one whose local copy failed, once its last handle closed.
Task<void> discard_local_copy(const Entry& entry);

}  // namespace cloudapi::vfs::entry
