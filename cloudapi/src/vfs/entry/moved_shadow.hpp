// The shadow of a file written here (the object at its storage that its
// local copy's unwritten ranges come from, and that its upload replaces)
// after the storage moved or renamed that object.
#pragma once

#include <string>

#include "vfs/entry/entry.hpp"

namespace cloudapi::vfs::entry {

// After the storage gave the entry's object a new id (a move or a rename
// of a file whose new version waits for its upload): the shadow id, which
// named the object where it was (`id_before`), follows it, so that the
// upload deletes the old version where it now is and takes its name there.
void follow_moved_shadow(const Entry& entry, const std::string& id_before);

}  // namespace cloudapi::vfs::entry
