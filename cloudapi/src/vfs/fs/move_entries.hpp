// Moving several entries of one folder into another folder, with a policy
// for names that the destination already holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core_error.hpp"
#include "vfs/fs/process_info.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs {
class VirtualFileSystem;
}  // namespace cloudapi::vfs

namespace cloudapi::vfs::fs {

using kit::Task;
using kit::VoidResult;

// What to do with a source whose name the destination already holds.
enum class ConflictPolicy : std::uint8_t {
    // The destination's entry of that name is set aside under a temporary
    // name, deleted once the source has arrived and given its name back
    // when the move fails.
    Replace = 0,
    // The source is first renamed, in its own folder, to a free name.
    Rename = 1,
    // The source stays where it is.
    Skip = 2,
};

// The first of "stem(1).ext", "stem(2).ext", ... (no "." without an
// extension) for which `taken` is false.
std::string free_name(std::string_view name, const std::function<bool(const std::string&)>& taken);

// Logs "move". The sources must share one parent. A destination in another
// account than the first source hands the whole move to copy_entries
// (task_flag = move_across_clouds); any other source of another account is
// copied the same way. Otherwise name clashes are settled by the policy
// (none: AlreadyExists, nothing changed), locally written sources move one
// by one with rename_by_path, and the rest go to the storage in one
// request, after which the path index, the upload queue, the cached
// listings and one batch of Renamed events follow. A destination at or
// below a source, or the sources' own folder under Replace, is refused
// (InvalidInput) before anything changes. Sources that cannot be found or
// moved one by one are reported: the last such failure is the result. When
// the storage's request fails, both folders' listings are expired, since
// some entries may have moved before it failed.
Task<VoidResult> move_entries(VirtualFileSystem& fs, ProcessInfo process,
                              std::vector<std::string> sources, std::string destination,
                              bool notify_drives, bool move_across_clouds,
                              std::optional<ConflictPolicy> conflict_policy);

}  // namespace cloudapi::vfs::fs
