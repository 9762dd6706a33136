// The destination of an upload into an unlocked encrypted folder: a new
// stored file under the encrypted name, shown through the plain entry, whose
// stored bytes are the source sealed under a fresh header.
#pragma once

#include <cstdint>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs::crypt {

using kit::Result;
using kit::Task;
using entry::Entry;
using entry::EntryPtr;

// Creates the stored file (size 0, not marked modified) in the parent view's
// stored folder, gives `plain` a context with a fresh header and the plain
// size, and links the two. Returns the stored entry, sized as its stored
// form; the returned pointer also keeps `plain` alive, since the stored
// entry holds its view only weakly and the upload reads through it. Failures of the name encryption and of the storage come back as
// they are.
Task<Result<EntryPtr>> make_encrypted_destination(const Entry& parent_view, Entry& plain,
                                                  std::uint64_t plain_size);

}  // namespace cloudapi::vfs::crypt
