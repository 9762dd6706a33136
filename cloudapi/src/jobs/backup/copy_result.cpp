#include "jobs/backup/copy_result.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "jobs/backup/copy_records.hpp"
#include "jobs/backup/table.hpp"
#include "kit/logging/logging.hpp"
#include "vfs/fs/delete.hpp"
#include "vfs/fs/process_info.hpp"
#include "vfs/fs_listing.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"
#include "jobs/backup/log_target.hpp"

namespace cloudapi::jobs::backup {

using kit::Task;
using kit::VPath;
using transfers::queue::TaskEnd;
using vfs::VirtualFileSystem;
using vfs::get_file_system;
using vfs::get_subfiles;
using vfs::fs::new_process_info;
using vfs::fs::remove_path;

namespace {

constexpr const char* kCopyResultProcess = "Backup";

// Removes the empty folders above a deleted source file, up to (not
// including) the backup's source folder.
Task<void> remove_empty_folders(VirtualFileSystem& fs, VPath folder, const VPath& source) {
    while (!folder.is_root() && folder != source && folder.starts_with(source)) {
        auto listed = co_await get_subfiles(fs, new_process_info(kCopyResultProcess), folder.str(), true, false, false);
        if (!listed || !listed->empty()) co_return;
        auto removed = co_await remove_path(fs, new_process_info(kCopyResultProcess), folder.str(), false, true, false);
        if (!removed) co_return;
        folder = folder.parent();
    }
}

}  // namespace

Task<void> record_backup_copy_result(std::string source_folder, std::string source_file,
                                     std::string destination, std::uint64_t size, TaskEnd end) {
    bool all_copied = false;
    FileCompletionRule rule = FileCompletionRule::None;
    {
        auto& manager = backup_manager();
        std::unique_lock lock(manager.lock);
        BackupState* state = manager.find(source_folder);
        if (!state) co_return;
        switch (end) {
            case TaskEnd::Finished:
                ++state->counters[FilesCopied];
                state->counters[BytesCopied] += size;
                break;
            case TaskEnd::Skipped: ++state->counters[FilesSkipped]; break;
            case TaskEnd::Cancelled:
            case TaskEnd::Failed: ++state->counters[FilesFailed]; break;
        }
        // A copy that gave up is shown until one to the same file succeeds.
        // Kept in the status file: a restart still names it.
        if (end == TaskEnd::Finished) {
            if (state->failed_copies.erase(VPath(destination).str()) > 0) manager.status_dirty = true;
        } else if (end == TaskEnd::Failed) {
            state->failed_copies[VPath(destination).str()] =
                fmt::format("backup copy of {} to {} failed", source_file, destination);
            manager.status_dirty = true;
        }
        if (end == TaskEnd::Finished) {
            auto it = state->path_map.find(VPath(source_file).str());
            if (it != state->path_map.end()) {
                std::erase(it->second, destination);
                if (it->second.empty()) {
                    state->path_map.erase(it);
                    all_copied = true;
                }
            }
        }
        rule = state->backup.file_completion_rule;
    }
    end_copying(source_folder, destination, end == TaskEnd::Finished);
    if (end == TaskEnd::Skipped) {
        // The queue found a file in the way that the replace rule did not
        // clear: this destination keeps its old version until a later copy.
        std::string text = fmt::format("backup copy of {} to {} skipped: the destination file was not replaced",
                                       source_file, destination);
        TV_WARN(kTarget, "{}", text);
        record_backup_error(source_folder, std::move(text));
    }
    if (!all_copied || rule == FileCompletionRule::None) co_return;
    auto fs = get_file_system();
    auto removed = co_await remove_path(*fs, new_process_info(kCopyResultProcess), source_file, false, true, false);
    if (!removed || rule != FileCompletionRule::DeleteSourceAndRemoveEmptyFolder) co_return;
    co_await remove_empty_folders(*fs, VPath(source_file).parent(), VPath(source_folder));
}

}  // namespace cloudapi::jobs::backup
