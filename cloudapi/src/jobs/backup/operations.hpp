// The operations behind the API's backup methods: add, remove and change
// backups, their destinations and switches, restart their walks, and the
// snapshot of each backup for status reports.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "jobs/backup/records.hpp"
#include "jobs/backup/table.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::jobs::backup {

using kit::Result;
using kit::Task;
using kit::VoidResult;

enum class WatcherState { Stopped = 0, Running = 1, Failed = 2, Disabled = 3 };

struct BackupInfo {
    BackupStatus status;
    Backup backup;
    WatcherState watcher = WatcherState::Disabled;
    std::string watcher_text;
    Counters counters{};
    std::vector<BackupError> errors;
};

std::vector<BackupInfo> list_backups();
// NotFound "<source> backup not found".
Result<BackupInfo> get_backup_info(std::string_view source);

Task<VoidResult> add_backup(Backup backup);
Task<VoidResult> remove_backup(std::string source);
Task<VoidResult> update_backup(Backup backup);
Task<VoidResult> add_backup_destination(std::string source, std::vector<Destination> destinations);
Task<VoidResult> remove_backup_destination(std::string source, std::vector<std::string> paths);
Task<VoidResult> set_enable_backup(std::string source, bool enabled);
Task<VoidResult> set_enable_file_system_watch(std::string source, bool enabled);
Task<VoidResult> restart_walk_through(std::string source);

}  // namespace cloudapi::jobs::backup
