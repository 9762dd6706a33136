// The process-wide table of backups: each source folder's settings with its
// run state (status, counters, recent errors, running walkers, the folder
// watcher and the copies still pending per source file).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "jobs/backup/records.hpp"
#include "kit/filetime.hpp"
#include "kit/task_handle.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::jobs::backup {

using kit::FileTime;
using kit::TaskHandle;
using kit::VPath;
using kit::VoidResult;

class FileSystemWatcher;

enum class BackupStatusKind : std::uint32_t { Idle = 0, Running = 1, Scanned = 2, Finished = 3, Error = 5 };

struct BackupStatus {
    BackupStatusKind kind = BackupStatusKind::Idle;
    // The folder being walked (Running) or the error text (Error).
    std::string text;
};

// Positions in the block of twelve counters.
enum Counter : std::size_t {
    FoldersFound = 0,
    FilesFound = 1,
    BytesFound = 2,
    FoldersWalked = 3,
    FilesCopied = 5,
    FoldersIgnored = 6,
    FilesSkipped = 7,
    FilesFailed = 8,
    BytesCopied = 11,
};
using Counters = std::array<std::uint64_t, 12>;

struct WalkerRecord {
    std::string id;
    std::vector<std::string> destinations;
    TaskHandle<void> task;
    FileTime started_at = 0;
};

struct BackupError {
    FileTime time = 0;
    std::string text;
};

inline constexpr std::size_t kMaxBackupErrors = 100;

// A destination whose last walk failed, or that could not take a change,
// is walked again once `not_before` has passed.
struct WalkRetry {
    std::uint32_t failures = 0;
    std::chrono::steady_clock::time_point not_before;
    // When a change last failed to reach the destination; a walk running
    // then does not count as finished for it.
    std::optional<std::chrono::steady_clock::time_point> last_failure;
};

struct BackupState {
    Backup backup;
    BackupStatus status;
    std::vector<WalkerRecord> walkers;
    std::deque<BackupError> errors;
    // Dropping it stops the watcher task.
    std::shared_ptr<FileSystemWatcher> watcher;
    // Source file path -> task paths of its copies still pending.
    std::map<std::string, std::vector<std::string>> path_map;
    Counters counters{};
    // Destination path -> back-off after failed walks.
    std::map<std::string, WalkRetry> retries;
    // Destination file path -> what this backup copied there (kept in
    // "backup_status.json").
    std::map<std::string, CopiedFrom> copied;
    // Task path (the destination file) -> the source as read when its copy
    // was queued; it becomes the file's `copied` record when the copy ends.
    std::map<std::string, CopiedFrom> copying;
    // Deletes and renames the destinations could not take yet (kept in
    // "backup_status.json").
    std::vector<PendingChange> pending;
    // Task path -> why the copy gave up; shown until a copy there succeeds.
    std::map<std::string, std::string> failed_copies;
    // Source file path -> why it is not copied at all (not a regular file,
    // not readable); shown once, whatever the number of destinations, until
    // it can be copied or is gone.
    std::map<std::string, std::string> refused_sources;
    // The disk folder of a watched source that vanished: watched again, and
    // the source walked, once it is back.
    std::optional<std::filesystem::path> vanished_watch_path;
    // The watch is on but the source's storage has no disk folder to watch
    // (an encrypted folder, a cloud account): its walks find the changes.
    bool watch_unsupported = false;
};

class BackupManager {
public:
    explicit BackupManager(const std::filesystem::path& data_dir);

    const std::filesystem::path& config_path() const { return config_path_; }
    const std::filesystem::path& status_path() const { return status_path_; }

    // Guards `table`. Never held across a wait.
    mutable std::shared_mutex lock;
    // Ordered by path components.
    std::map<VPath, BackupState> table;

    BackupState* find(std::string_view source) {
        auto it = table.find(VPath(source));
        return it == table.end() ? nullptr : &it->second;
    }

    // Serialises the writers of the two files so that an older snapshot
    // never lands after a newer one.
    std::mutex file_lock;

    // Set when a copy record changed since "backup_status.json" was last
    // written; the housekeeper writes it then.
    std::atomic<bool> status_dirty{false};

private:
    std::filesystem::path config_path_;
    std::filesystem::path status_path_;
};

// Built on first use from the data folder.
BackupManager& backup_manager();

// Appends (now, text) to the errors of the backup whose source is exactly
// `source`, dropping the oldest beyond 100; nothing for other paths.
void record_backup_error(std::string_view source, std::string text);

// Appends task paths to the source file's pending list of the backup whose
// source is `source`.
void record_queued_copies(std::string_view source, const std::string& file,
                          const std::vector<std::string>& task_paths);

// The settings of every backup, in table order.
std::vector<Backup> snapshot_backups();

// Writes "backup_config.json" from the table (atomically, one writer at a
// time). InvalidJsonString "" on an encoding error, Io on a write failure.
VoidResult save_backup_config();

// Writes "backup_status.json" from the table: the finish times, the copy
// records and the pending changes.
VoidResult save_running_status();

}  // namespace cloudapi::jobs::backup
