/*
 * Holds the one table of backups and turns it into two JSON files. Small changes are made under
 * the table's exclusive lock; the save functions copy what they need under the shared lock and do
 * the formatting and writing after releasing it. Savers take file_lock first and the table lock
 * second, an order other code has to keep to avoid a deadlock.
 */
#include "jobs/backup/table.hpp"

#include <mutex>

#include "kit/data_dir.hpp"
#include "kit/atomic_file.hpp"

namespace cloudapi::jobs::backup {

using kit::ErrorKind;
using kit::VoidResult;
using kit::fail;
using kit::filetime_now;
using kit::get_data_dir;
using kit::write_file_atomically;

BackupManager::BackupManager(const std::filesystem::path& data_dir)
    : config_path_(data_dir / "backup_config.json"), status_path_(data_dir / "backup_status.json") {}

BackupManager& backup_manager() {
    // A function-local static is built once even when several threads make the first call
    // together.
    static BackupManager manager(get_data_dir());
    return manager;
}

void record_backup_error(std::string_view source, std::string text) {
    auto& manager = backup_manager();
    std::unique_lock lock(manager.lock);
    BackupState* state = manager.find(source);
    if (!state) return;
    while (state->errors.size() >= kMaxBackupErrors) state->errors.pop_front();
    state->errors.push_back({filetime_now(), std::move(text)});
}

void record_queued_copies(std::string_view source, const std::string& file,
                          const std::vector<std::string>& task_paths) {
    auto& manager = backup_manager();
    std::unique_lock lock(manager.lock);
    BackupState* state = manager.find(source);
    if (!state) return;
    // The first copy of a file creates its list here; later calls append, and a task path given
    // twice is kept twice.
    auto& pending = state->path_map[file];
    pending.insert(pending.end(), task_paths.begin(), task_paths.end());
}

std::vector<Backup> snapshot_backups() {
    auto& manager = backup_manager();
    std::shared_lock lock(manager.lock);
    std::vector<Backup> out;
    out.reserve(manager.table.size());
    for (const auto& [source, state] : manager.table) out.push_back(state.backup);
    return out;
}

namespace {

VoidResult write_whole(const std::filesystem::path& path, const std::string& text) {
    auto written = write_file_atomically(path, text);
    if (!written) return fail(ErrorKind::Io, written.error().message());
    return {};
}

}  // namespace

VoidResult save_backup_config() {
    auto& manager = backup_manager();
    // Snapshot and write under one writer lock: two saves cannot swap order.
    std::lock_guard files(manager.file_lock);
    // snapshot_backups takes and releases the table lock itself, so only other savers wait for the
    // disk.
    auto text = format_backup_config(snapshot_backups());
    if (!text) return fail(std::move(text.error()));
    return write_whole(manager.config_path(), *text);
}

VoidResult save_running_status() {
    auto& manager = backup_manager();
    std::lock_guard files(manager.file_lock);
    std::vector<BackupRunningStatus> statuses;
    {
        std::shared_lock lock(manager.lock);
        // Cleared before the records are read, not after the write: a change made once the shared
        // lock is released sets it again and is picked up by a later save.
        manager.status_dirty = false;
        for (const auto& [source, state] : manager.table) {
            // One backup goes in, so front() is its status; the records kept only in the run state
            // are added below.
            auto status = std::move(running_status_from_config({state.backup}).front());
            status.copied = state.copied;
            status.pending = state.pending;
            status.failed_copies = state.failed_copies;
            statuses.push_back(std::move(status));
        }
    }
    auto text = format_running_status(statuses);
    // A formatting error and a write error both end in written, so either one sets status_dirty
    // again.
    VoidResult written = text ? write_whole(manager.status_path(), *text) : fail(std::move(text.error()));
    // What could not be written is written by a later save.
    if (!written) manager.status_dirty = true;
    return written;
}

}  // namespace cloudapi::jobs::backup
