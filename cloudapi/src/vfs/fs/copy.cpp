/*
 * Copies entries in two layers: copy_change holds the name locks and logs the outcome, and
 * copy_held does the steps under them. All checks on the destination and on the sources' names
 * come first, so a refusal there leaves nothing copied or queued. Each source is then either
 * gathered into one batch for the destination's storage or queued at once as a background folder
 * copy. The batch goes out last, followed by a pause and a fresh listing. The public entry point
 * starts all this as a task that runs to its end.
 */
#include "vfs/fs/copy.hpp"

#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vfs/data_folder_reach.hpp"
#include "vfs/entry/locked_folders.hpp"
#include "vfs/entry/path_length.hpp"
#include "vfs/entry/stored_alike.hpp"
#include "vfs/fs/log_target.hpp"
#include "vfs/fs/name_locks.hpp"
#include "vfs/fs/process_log.hpp"
#include "vfs/fs_listing.hpp"
#include "jobs/system_tasks.hpp"
#include "kit/clock.hpp"
#include "kit/logging/logging.hpp"
#include "kit/run_to_end.hpp"
#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::vfs::fs {

using jobs::add_walkthrough_folder_task;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::clock;
using kit::debug_quoted;
using kit::fail;
using kit::run_to_end;
using entry::check_path_length;
using entry::Entry;
using entry::EntryPtr;
using entry::refuse_inside_locked_folder;
using entry::stored_alike;

namespace {

// The pause between a storage's copy and the listing that shows it.
constexpr std::chrono::milliseconds kCopySettleTime{500};
// Copies of several entries handed to background folder copies start a
// little later, so that the batch is queued whole before the first runs.
constexpr std::uint64_t kFolderCopyDelaySecs = 5;

// The sources' names that the destination's children hold, in order.
Task<Result<std::vector<std::string>>> taken_names(VirtualFileSystem& fs,
                                                   const std::vector<std::string>& sources,
                                                   const std::string& destination) {
    // Needs the destination's children in full; if they cannot be listed, the copy fails rather
    // than assuming that the names are free.
    auto children = co_await get_subfiles(fs, std::nullopt, destination, false, true, false);
    if (!children) co_return std::unexpected(children.error());
    std::set<std::string> present;
    for (const auto& child : *children) present.insert(child->get_name());
    std::vector<std::string> taken;
    // Follows the order of the sources: for "/a/x.txt" and "/b/y.txt" into a folder holding y.txt,
    // the result is just "y.txt".
    for (const auto& source : sources) {
        std::string name(VPath(source).file_name());
        if (present.contains(name)) taken.push_back(std::move(name));
    }
    co_return taken;
}

// The copy with the locks of its names held (copy_change).
Task<VoidResult> copy_held(VirtualFileSystem& fs, const ProcessInfo& process,
                           const std::vector<std::string>& sources, const std::string& destination,
                           bool task_flag, bool refuse_taken) {
    // Looked up under the name locks, and the same entry then serves the checks, the comparison of
    // accounts and the storage's copy.
    auto dest = co_await find_by_path_default(fs, destination);
    if (!dest) co_return std::unexpected(dest.error());
    if (!(*dest)->is_dir()) {
        co_return fail(ErrorKind::NotADirectory,
                       "copy_entries error: " + debug_quoted(destination) + " is not a directory");
    }
    // A separate pass over every source before the copying loop: one name that is refused or too
    // long stops the whole copy while nothing has been done yet.
    for (const auto& source : sources) {
        const std::string name(VPath(source).file_name());
        auto open = co_await refuse_inside_locked_folder(**dest, name);
        if (!open) co_return open;
        if (auto fits = check_path_length(**dest, name); !fits) co_return std::unexpected(fits.error());
    }
    auto reach = co_await refuse_data_folder_transfer(fs, sources, **dest);
    if (!reach) co_return reach;
    // This must run under the locks taken in copy_change; otherwise a name found free here could
    // be taken before the copy is made.
    if (refuse_taken) {
        auto taken = co_await taken_names(fs, sources, destination);
        if (!taken) co_return std::unexpected(taken.error());
        if (!taken->empty()) {
            std::string listed = "[";
            for (const auto& name : *taken) {
                // The text starts as "[", so a length above 1 means that a name is already in it
                // and a comma is due.
                if (listed.size() > 1) listed += ", ";
                listed += debug_quoted(name);
            }
            co_return fail(ErrorKind::AlreadyExists, "copy_entries error: " + listed +
                                                         "] already exists in " +
                                                         debug_quoted(destination));
        }
    }
    const auto dest_storage = (*dest)->get_api();
    // Starts as success. Failures of single sources overwrite it, so the last one wins, and the
    // loop goes on with the remaining sources.
    VoidResult last_error;
    std::vector<Entry> batch;
    for (const auto& source : sources) {
        auto found = co_await find_by_path_default(fs, source);
        if (!found) {
            last_error = std::unexpected(found.error());
            continue;
        }
        const EntryPtr entry = std::move(*found);
        const auto src_storage = entry->get_api();
        const bool same_account = stored_alike(*entry, **dest);
        // Content written here is not at the storage yet: a storage-side
        // copy would copy the old content, so the folder copy reads it.
        if (same_account && src_storage->supports_copy() && !entry->get_local_entry()) {
            // Only gathered here; nothing reaches the storage until the loop has seen all sources.
            batch.push_back(*entry);
            continue;
        }
        // Queues the copy and does not wait for it, so success here means accepted, not copied.
        // What goes wrong later in that task is not part of this function's result.
        auto task = add_walkthrough_folder_task(task_flag, entry->get_path(), entry->get_size(),
                                                entry->is_dir(), destination, kFolderCopyDelaySecs);
        if (!task) last_error = std::unexpected(task.error());
    }
    // With no storage-side copy there is nothing new to list yet, so the pause and the listing are
    // skipped.
    if (batch.empty()) co_return last_error;
    auto copied = co_await dest_storage->copy_entries(std::move(batch), **dest);
    // The storage's error takes precedence over one kept from the loop. Folder copies queued by
    // then stay queued.
    if (!copied) co_return copied;
    // Listing straight after the request could miss the new entries and leave the cache without
    // them.
    co_await clock().sleep(kCopySettleTime);
    auto listed = co_await get_subfiles(fs, process, destination, true, true, true);
    // The copies have been made by now; this failure says only that they could not be listed.
    if (!listed) co_return std::unexpected(listed.error());
    co_return last_error;
}

// The whole copy as one change: the locks of the names it brings into the
// destination, the steps, and its outcome logged, since a caller that gave
// up never hears it.
Task<VoidResult> copy_change(VirtualFileSystem& fs, ProcessInfo process,
                             std::vector<std::string> sources, std::string destination,
                             bool task_flag, bool refuse_taken) {
    // Stays empty when taken names are acceptable, so the copy then holds no name locks.
    std::vector<std::string> names;
    if (refuse_taken) {
        for (const auto& source : sources) {
            // The locks are on the targets, not the sources: "/a/x.txt" copied into "/b" locks
            // "/b/x.txt".
            names.push_back(VPath(destination).join(VPath(source).file_name()).str());
        }
    }
    // Must stay a named local: the locks last as long as this object, which lives until the task
    // is finished, past copy_held and the logging.
    const NameHold hold = co_await hold_names(std::move(names));
    auto copied = co_await copy_held(fs, process, sources, destination, task_flag, refuse_taken);
    if (copied) {
        TV_INFO(kLogTarget, "copy of {} entries into {} done", sources.size(), debug_quoted(destination));
    } else {
        // This also covers a partial failure: some sources may have been copied or queued although
        // the result is an error.
        TV_ERROR(kLogTarget, "copy of {} entries into {} failed: {}", sources.size(),
                 debug_quoted(destination), copied.error().display());
    }
    co_return copied;
}

}  // namespace

Task<VoidResult> copy_entries(VirtualFileSystem& fs, ProcessInfo process,
                              std::vector<std::string> sources, std::string destination,
                              bool task_flag, bool refuse_taken) {
    // Comes before the moves below, which empty these arguments. It records the request, whatever
    // becomes of it.
    log_operation_by_process(fs, "copy", process, sources, destination, false);
    // Everything but the file system is moved into the task, since the task may outlive the
    // caller's frame. fs is held by reference and has to outlive the copy.
    auto change = copy_change(fs, std::move(process), std::move(sources), std::move(destination),
                              task_flag, refuse_taken);
    co_return co_await run_to_end(std::move(change));
}

}  // namespace cloudapi::vfs::fs
