// Copying several entries, given by path, into one folder of the tree.
#pragma once

#include <string>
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

// Logs "copy". Sources in the destination's account on a storage that
// copies by itself go to that storage in one request (the destination is
// then listed afresh, 500 ms later, so that the cache and the listeners
// learn of the copies); every other source, and a source whose content is
// still only written here, goes to a background folder copy (task_flag and
// mode 5). A destination that is not found or not a folder fails
// (NotADirectory "copy_entries error: <quoted> is not a directory"); a
// source that cannot be looked up or handed to a folder copy is reported:
// the last such failure is the result once the rest is done.
// With `refuse_taken`, a source whose name the destination holds already
// refuses the whole copy before anything is copied (AlreadyExists
// "copy_entries error: [<quoted names>] already exists in <quoted>"), under
// the locks of those names until the copies are made or queued.
// Once begun, the copy runs to its end as a task of its own (a caller
// that gives up drops only the answer, name_locks.hpp), and its outcome
// is logged.
Task<VoidResult> copy_entries(VirtualFileSystem& fs, ProcessInfo process,
                              std::vector<std::string> sources, std::string destination,
                              bool task_flag, bool refuse_taken);

}  // namespace cloudapi::vfs::fs
