/*
 * Applies deletes and renames at backup destinations and keeps the ones that fail for a later
 * walk. A change enters the backup's pending list through keep_pending_change, is handed out as a
 * copy by pending_changes_at, and leaves through drop_change once its replay succeeds. The list
 * lives in the backup manager's state under the manager's lock, which is held only while the list
 * is touched, not while a file operation is awaited or the status file is written.
 */
#include "jobs/backup/pending_changes.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "jobs/backup/backup_to.hpp"
#include "jobs/backup/copy_records.hpp"
#include "jobs/backup/history_folder.hpp"
#include "jobs/backup/retries.hpp"
#include "jobs/backup/table.hpp"
#include "kit/clock.hpp"
#include "kit/logging/logging.hpp"
#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "vfs/fs/other_names.hpp"
#include "vfs/fs/process_info.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/virtual_file_system.hpp"
#include "jobs/backup/log_target.hpp"

namespace cloudapi::jobs::backup {

using kit::ErrorKind;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::clock;
using kit::debug_quoted;
using kit::fail;
using transfers::queue::transfer_queue;
using vfs::get_file_system;
using vfs::fs::create_dir_by_path;
using vfs::fs::new_process_info;
using vfs::fs::remove_path;
using vfs::fs::rename_by_path;

namespace {

constexpr const char* kPendingProcess = "Backup";

bool is_not_found(const VoidResult& result) { return !result && result.error().kind() == ErrorKind::NotFound; }

// Repeats one change; success when it is done or has nothing left to do.
Task<VoidResult> replay(const Backup& backup, const PendingChange& change) {
    // The rule comes from the backup passed in, not from the kept change, so a delete follows
    // whichever rule that backup holds when it is replayed.
    if (change.kind == PendingChange::Kind::Delete) co_return co_await apply_delete_rule(backup, change.path);
    auto renamed = co_await rename_by_path(*get_file_system(), new_process_info(kPendingProcess), change.path, change.to, true);
    if (renamed) {
        move_copied(backup.source, change.path, change.to);
        co_return VoidResult{};
    }
    // The old name is gone there: the walk that follows copies the new one.
    if (renamed.error().kind() == ErrorKind::NotFound) {
        forget_copied(backup.source, change.path);
        co_return VoidResult{};
    }
    co_return fail(std::move(renamed.error()));
}

// Finds the change by value under a fresh lock, because the list may have changed while the replay
// was awaited. A backup or change that has gone in the meantime is left at that.
void drop_change(std::string_view source, const PendingChange& change) {
    auto& manager = backup_manager();
    std::unique_lock lock(manager.lock);
    BackupState* state = manager.find(source);
    if (!state) return;
    auto it = std::ranges::find(state->pending, change);
    if (it != state->pending.end()) state->pending.erase(it);
}

}  // namespace

Task<VoidResult> apply_delete_rule(const Backup& backup, const std::string& dest) {
    auto fs = get_file_system();
    VoidResult done;
    switch (backup.file_delete_rule) {
        case FileDeleteRule::Delete:
        case FileDeleteRule::CycleBin: {
            // The two rules differ in this flag alone.
            const bool permanently = backup.file_delete_rule == FileDeleteRule::Delete;
            done = co_await remove_path(*fs, new_process_info(kPendingProcess), dest, false, true, permanently);
            if (!done && !is_not_found(done)) {
                TV_ERROR(kTarget, "delete {} failed: {}", debug_quoted(dest), done.error().display());
            }
            break;
        }
        // Nothing is touched at the destination, but the result stays a success, so the copy
        // record is still forgotten below.
        case FileDeleteRule::Keep: break;
        case FileDeleteRule::KeepVersion: {
            co_await transfer_queue().on_deleted(dest);
            const VPath dest_path(dest);
            if (dest_path.is_root()) {
                TV_ERROR(kTarget, "dest path parent not found: {}", debug_quoted(dest));
                break;
            }
            // Looked up before the history folder is made, so a path that is already gone leaves
            // no new folder behind. Its NotFound becomes a success at the end.
            if (auto there = co_await vfs::find_by_path_default(*fs, dest); !there) {
                done = fail(std::move(there.error()));
                break;
            }
            const std::string history = history_of(dest_path);
            auto made = co_await create_dir_by_path(*fs, history, new_process_info(kPendingProcess));
            if (!made) {
                TV_ERROR(kTarget, "create history path {} failed: {}", debug_quoted(history), made.error().display());
                done = fail(std::move(made.error()));
                break;
            }
            // The version is stamped with the time of this move. For a replayed delete that is the
            // time of the replay, not of the deletion at the source.
            const std::string version =
                VPath(history).join(version_name(dest_path.file_name(), clock().system_now())).str();
            auto moved = co_await rename_by_path(*fs, new_process_info(kPendingProcess), dest, version, true);
            if (!moved) {
                TV_ERROR(kTarget, "rename {} to {} failed: {}", debug_quoted(dest), debug_quoted(version),
                         moved.error().display());
                done = fail(std::move(moved.error()));
            }
            break;
        }
    }
    // NotFound from any step above counts as done. After any other error the copy record stays and
    // the caller gets the error, so it can keep the change.
    if (done || is_not_found(done)) {
        forget_copied(backup.source, dest);
        co_return VoidResult{};
    }
    co_return done;
}

void keep_pending_change(std::string_view source, PendingChange change, const std::string& reason) {
    TV_ERROR(kTarget, "{}", reason);
    // Copied now, because the change may be moved into the list before its path is needed again
    // below.
    const std::string at = change.path;
    {
        // The lock ends with this block, so the calls after it run without it. The change is
        // listed before the save, so the written status already contains it. For an unknown source
        // only the log line above remains.
        auto& manager = backup_manager();
        std::unique_lock lock(manager.lock);
        BackupState* state = manager.find(source);
        if (!state) return;
        if (std::ranges::find(state->pending, change) == state->pending.end()) {
            state->pending.push_back(std::move(change));
        }
    }
    record_backup_error(source, reason);
    note_destination_failure(source, at);
    if (auto saved = save_running_status(); !saved) {
        TV_ERROR(kTarget, "save backup status failed: {}", saved.error().display());
    }
}

// Returns copies, so the caller can await each replay and drop entries from the live list without
// holding the lock or losing its place.
std::vector<PendingChange> pending_changes_at(std::string_view source, const std::string& destination) {
    const VPath root(destination);
    auto& manager = backup_manager();
    std::shared_lock lock(manager.lock);
    std::vector<PendingChange> out;
    const BackupState* state = manager.find(source);
    if (!state) return out;
    for (const auto& change : state->pending) {
        if (VPath(change.path).starts_with(root)) out.push_back(change);
    }
    return out;
}

Task<void> replay_pending_changes(const Backup& backup, const std::vector<std::string>& destinations) {
    bool dropped = false;
    for (const auto& destination : destinations) {
        for (const auto& change : pending_changes_at(backup.source, destination)) {
            auto done = co_await replay(backup, change);
            if (!done) {
                TV_ERROR(kTarget, "{} again failed: {}", pending_change_text(change), done.error().display());
                note_destination_failure(backup.source, change.path);
                // Leaves only the inner loop. With delete A, rename B and delete C pending, a
                // failing rename keeps B and C in order, A is already dropped, and the next
                // destination still gets its turn.
                break;
            }
            TV_INFO(kTarget, "backup: {} done", pending_change_text(change));
            drop_change(backup.source, change);
            dropped = true;
        }
    }
    // One write covers all destinations. If nothing was dropped, the list is as it was and the
    // file needs no write.
    if (!dropped) co_return;
    if (auto saved = save_running_status(); !saved) {
        TV_ERROR(kTarget, "save backup status failed: {}", saved.error().display());
    }
}

std::string pending_change_text(const PendingChange& change) {
    if (change.kind == PendingChange::Kind::Delete) {
        return fmt::format("delete of {} at its destination is pending", debug_quoted(change.path));
    }
    return fmt::format("rename of {} to {} at its destination is pending", debug_quoted(change.path),
                       debug_quoted(change.to));
}

}  // namespace cloudapi::jobs::backup
