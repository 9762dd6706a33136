// Listing the children of a folder entry from its storage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs::entry {

using kit::Result;
using kit::Task;

// The two points of a listing at which encrypted names are decrypted.
enum class ListingPass : std::uint8_t { StorageChildren, LocalCandidates };

// The children of a folder, ordered by the bytes of their shown names:
// the storage's listing with each name made Windows-compatible ("[empty]"
// when nothing is left) and unique in the folder ("(1)", "(2)", ... before
// the extension), encrypted names decrypted when a password is at hand,
// and the path index's entries of the folder merged in (files written
// locally whose upload has not finished; a storage child that is the cloud
// file such an entry replaces takes over its local state). NotADirectory
// "<quoted path> is not a directory" for a regular file; the storage's
// error unchanged.
Task<Result<std::vector<EntryPtr>>> fetch_subfiles(const Entry& folder);

// What fetch_subfiles lists under any of `names`, each name looked up
// alone at the storage (CloudProvider::get_child), in the same order.
// Unsupported where a look-up by name may miss what the listing shows:
// the storage lists only, or the folder's names may be shown in another
// form (decrypted, or not UTF-8 on the disk). NotADirectory as
// fetch_subfiles; the storage's error unchanged.
Task<Result<std::vector<EntryPtr>>> fetch_named_subfiles(const Entry& folder, const std::vector<std::string>& names);

// The child's decrypted view when its name ends in ".tvcrypto" and the
// folder's unlock password or the password saved for the child's path
// decrypts it; else the child itself (with a warning for an encrypted name).
EntryPtr decrypt_listed_entry(const Entry& folder, EntryPtr child, ListingPass pass);

}  // namespace cloudapi::vfs::entry
