// Whether an entry's object can go into a folder by one operation of a
// single storage (a move, a rename into another folder, a copy on the
// server). Every view of an unlocked encrypted folder belongs to the one
// shared encrypted-folder storage, which tells no account from another:
// a view's object is its stored entry, on that entry's own account, sealed
// under the folder's password.
#pragma once

#include "vfs/entry/entry.hpp"

namespace cloudapi::vfs::entry {

// The same account behind both, and sealed alike: both plain, or both
// inside unlocked encrypted folders under one password. Anything else is
// copied over to the destination's own storage.
bool stored_alike(const Entry& entry, const Entry& folder);

}  // namespace cloudapi::vfs::entry
