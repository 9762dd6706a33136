// The version of a file's content an open handle reads. A new version made
// whole apart and switched in over the file (a PUT's body) does not reach
// the handles opened before it: each goes on reading the version it opened
// (the local copy it found, else the storage's object at the size it had)
// to its end, so that no reader gets a part of one version and the rest of
// another. Any other change (a write through a handle, a cut) is shared by
// every handle, as on any file system.
#pragma once

#include <cstdint>
#include <span>

#include "kit/core_error.hpp"
#include "kit/task.hpp"
#include "vfs/entry/reader_kind.hpp"
#include "vfs/fh_table.hpp"

namespace cloudapi::vfs::entry {

using kit::Result;
using kit::Task;

// Reads the handle's row as entry_read_to reads its entry, from the version
// it opened once another version was switched in over it.
Task<Result<std::uint64_t>> read_opened_version_to(const OpenFile& row, std::uint64_t fh, std::uint64_t offset,
                                                   std::span<std::uint8_t> dest, ReaderKind kind = ReaderKind::Own);

// The size the handle's reads see: the opened version's once another
// version was switched in over it, else the entry's.
std::uint64_t opened_version_size(const OpenFile& row);

// After the row's handle was taken out of the table: a local copy switched
// out while it was open is closed under the handle, and deleted once no
// other handle reads it.
Task<void> let_go_of_opened_version(const OpenFile& row, std::uint64_t fh);

}  // namespace cloudapi::vfs::entry
