// One rule for every way into the tree: nothing enters an encrypted folder
// that is locked, and nothing takes the plain name of one. A locked folder
// shows only its stored name; what a program wrote into it, or into a
// folder of its plain name, would be stored in the clear and, once the
// folder is unlocked again, stand beside it under the name it has.
#pragma once

#include <string>
#include <string_view>

#include "kit/core_error.hpp"
#include "kit/task.hpp"
#include "vfs/entry/entry.hpp"

namespace cloudapi::vfs::entry {

using kit::Result;
using kit::Task;
using kit::VoidResult;

// PermissionDenied when `parent` lies inside an encrypted folder that is
// locked (a stored ".tvcrypto" name on its path and no key), or when `name`
// in `parent` is the recorded plain name of an encrypted folder there that
// is locked. Called by every creation, rename, move and copy for the folder
// that would take the new name, before its first change.
Task<VoidResult> refuse_inside_locked_folder(const Entry& parent, std::string_view name);

// The locked encrypted folder of `folder` whose recorded plain name is
// `plain_name`: NotFound when this device knows none.
Task<Result<EntryPtr>> find_locked_by_plain_name(const Entry& folder, std::string_view plain_name);

}  // namespace cloudapi::vfs::entry
