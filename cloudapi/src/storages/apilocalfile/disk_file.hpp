// The local file behind an open entry of a local-folder account, for
// sending its bytes read straight from that file in large pieces instead of
// through the entry (a trip to the blocking pool and copies for each small
// chunk).
#pragma once

#include <cstdint>
#include <memory>

#include "storages/apilocalfile/file_handle.hpp"
#include "vfs/entry/entry.hpp"

namespace cloudapi::storages::apilocalfile {

using vfs::entry::Entry;

// The handle open under `fh` when what the entry's read would give is
// exactly that file's bytes: a plain file of a local-folder account, not
// corrupted, not part of an encrypted folder, with no local temporary file
// holding newer writes, no in-memory content and no clamped download size.
// Null in every other case; the caller then reads through the entry. The
// answer holds only for now: a write may attach a temporary file at any
// time, so a long send asks again before each piece.
std::shared_ptr<LocalFileHandle> disk_file_of(const Entry& entry, std::uint64_t fh);

}  // namespace cloudapi::storages::apilocalfile
