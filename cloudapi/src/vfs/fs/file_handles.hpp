// Opening files into the handle table (with the process black list),
// look-ups by handle, closing a handle (a written file goes to the upload
// queue), truncating through a handle and the table's listing for the API.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/fh_table.hpp"
#include "vfs/fs/process_info.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs {
class VirtualFileSystem;
}  // namespace cloudapi::vfs

namespace cloudapi::vfs::fs {

using kit::Result;
using kit::Task;
using kit::VoidResult;
using entry::EntryPtr;

// The value of close_file_handle's upload_now_code that starts the upload
// of a written file without the configured delay.
inline constexpr std::uint32_t kUploadNowCode = 127;

// Records a row (a row under the same number is replaced).
void insert_into_fh_table(VirtualFileSystem& fs, std::uint64_t fh, ProcessInfo process,
                          EntryPtr entry);

// A copy of the row. NotFound "find_entry_by_fh <fh> not found in fh_table".
Result<OpenFile> find_entry_by_fh(VirtualFileSystem& fs, std::uint64_t fh);

// The handle's entry's current path. NotFound "fh <fh> not found".
Result<std::string> get_path_by_fh(VirtualFileSystem& fs, std::uint64_t fh);

// Removes every row whose entry's path equals `path` (by components) and
// returns their numbers; nothing is closed.
std::vector<std::uint64_t> remove_fhs_by_path(VirtualFileSystem& fs, std::string_view path);

// Opens a regular file for a process and returns its new handle.
// IsADirectory "can't open a directory as file <quoted path>" (no number
// taken); PermissionDenied "process <quoted exe> is not allowed to open
// file" when another process's executable matches the black list; the
// entry's open errors unchanged (the number stays used).
Task<Result<std::uint64_t>> open_file(VirtualFileSystem& fs, ProcessInfo process, EntryPtr entry,
                                      std::uint32_t flags);

// Opens the file `found` that a look-up of `path` gave, as open_file does,
// except that a file that left the tree before the open got its turn (a
// rename over it gave its name to another file, or it was unlinked) is not
// opened: the path is looked up again and what it names now is opened, as
// an open racing a rename opens the old file or the new one, never none.
// The handle and the entry opened.
Task<Result<std::pair<std::uint64_t, EntryPtr>>> open_found_file(VirtualFileSystem& fs, ProcessInfo process,
                                                                 std::string path, EntryPtr found,
                                                                 std::uint32_t flags);

// Logs "open_file", finds the path and opens it with open_found_file.
Task<Result<std::pair<std::uint64_t, EntryPtr>>> open_file_by_path(VirtualFileSystem& fs,
                                                                   ProcessInfo process,
                                                                   std::string path,
                                                                   std::uint32_t flags);

// Commits a written file (flush_entry_file) and queues its upload, with a
// Created event when `notify_drives` is given; nothing for a clean one. A
// local copy that holds the only content there is keeps its upload even
// when its commit, or an earlier write, failed: that failure is the result.
Task<VoidResult> commit_file(VirtualFileSystem& fs, const EntryPtr& entry, std::uint64_t fh,
                             const ProcessInfo& process, bool upload_now,
                             std::optional<bool> notify_drives);

// Closes a handle. NotFound "close file fh <fh>: remove from fhtable
// failed". For a written file: commits it (commit_file), sending Created
// for its path and queueing its upload (at once with upload_now_code 127);
// a failed commit still closes the entry's files and its error is the
// result. Then the entry's files are closed for the handle.
Task<VoidResult> close_file_handle(VirtualFileSystem& fs, std::uint64_t fh,
                                   std::uint32_t upload_now_code, bool notify_drives);

// Sets the size of the handle's file (through its local temporary file) and
// marks it modified; nothing at all when the size is unchanged.
Task<VoidResult> truncate_by_fh(VirtualFileSystem& fs, std::uint64_t fh, std::uint64_t size);

// handle -> "process: <ProcessInfo debug> process:<exe> path:<quoted path>";
// folder handles only with include_dirs.
std::map<std::uint64_t, std::string> list_open_files(VirtualFileSystem& fs, bool include_dirs);

// final name -> path (a later path with the same final name wins); paths
// without a final name are skipped.
std::map<std::string, std::string> paths_by_file_name(const std::vector<std::string>& paths);

}  // namespace cloudapi::vfs::fs
