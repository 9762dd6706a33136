// The longest path a new entry may be given.
#pragma once

#include <climits>
#include <cstddef>
#include <string_view>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"

namespace cloudapi::vfs::entry {

// The longest path, in bytes, that programs can still open: PATH_MAX holds
// the terminating NUL.
inline constexpr std::size_t kMaxPathBytes = PATH_MAX - 1;

// PathTooLong ("<quoted path> is longer than 4095 bytes") when an entry named
// `name` in `folder` would have a path longer than kMaxPathBytes: for a local
// folder its disk path (the account's folder and the path below it, as the
// folder's id holds it), on other storages its path in the tree. Checked
// before a create, rename, move or copy makes anything: the disk would take
// such a file through a folder's descriptor, but no program could reach it
// by its path.
kit::VoidResult check_path_length(const Entry& folder, std::string_view name);

}  // namespace cloudapi::vfs::entry
