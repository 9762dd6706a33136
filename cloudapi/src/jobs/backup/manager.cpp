/*
 * Fills the table of backups from the settings and status files, then keeps it moving with one
 * housekeeping pass a second. At start-up the finish times are merged before the backups are
 * inserted, the copy records and kept changes afterwards, because those need the table entries to
 * exist. A pass picks destinations that are enabled, not being walked, and either due or past
 * their retry wait, and hands them to one walker per backup. The table is shared with the
 * operations on backups and is guarded by the manager's lock, which is not held while a coroutine
 * waits.
 */
#include "jobs/backup/manager.hpp"

#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "jobs/backup/retries.hpp"
#include "jobs/backup/schedule.hpp"
#include "jobs/backup/source_watch.hpp"
#include "jobs/backup/table.hpp"
#include "jobs/backup/walker.hpp"
#include "jobs/backup/watcher.hpp"
#include "vfs/fs_listing.hpp"
#include "kit/logging/logging.hpp"
#include "platform/read_file.hpp"
#include "jobs/task_owner_listener.hpp"
#include "kit/atomic_file.hpp"
#include "kit/clock.hpp"
#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"
#include "jobs/backup/log_target.hpp"

namespace cloudapi::jobs::backup {

using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::clock;
using kit::debug_quoted;
using kit::fail;
using kit::format_core_error;
using kit::write_file_atomically;
using vfs::find_by_path_default;
using vfs::get_file_system;

namespace {

// Counted from the last attempt to save, successful or not, and tested once per pass: with records
// changing all the time, the file is written about every fifth pass.
constexpr auto kRecordSaveInterval = std::chrono::seconds(5);

// A failed existence check counts as a missing file. That case and a failed read both build the
// statuses from the settings and write them back at once. If the write fails the whole load fails,
// and load_backup_config returns before a single backup is inserted.
Result<std::vector<BackupRunningStatus>> load_running_status(const std::vector<Backup>& backups) {
    const auto& path = backup_manager().status_path();
    std::error_code error;
    const bool exists = std::filesystem::exists(path, error);
    std::vector<BackupRunningStatus> statuses;
    bool rewrite = false;
    if (!exists || error) {
        statuses = running_status_from_config(backups);
        rewrite = true;
    } else if (auto text = platform::read_whole_file(path); !text) {
        TV_ERROR(kTarget, "load running status file failed: {}", text.error().display());
        statuses = running_status_from_config(backups);
        rewrite = true;
    } else if (auto parsed = parse_running_status(*text); parsed) {
        statuses = std::move(*parsed);
    }
    if (rewrite) {
        auto encoded = format_running_status(statuses);
        if (!encoded) return fail(std::move(encoded.error()));
        if (auto written = write_file_atomically(path, *encoded); !written) {
            return fail(ErrorKind::Io, written.error().message());
        }
    }
    return statuses;
}

// Sources and destinations are matched as VPath values, not as text. A backup or destination the
// status file does not list keeps the value it has, and a saved source that is no longer in the
// settings is passed over.
void merge_finish_times(std::vector<Backup>& backups, const std::vector<BackupRunningStatus>& statuses) {
    for (auto& backup : backups) {
        const VPath source(backup.source);
        auto status = std::ranges::find_if(statuses, [&](const auto& s) { return VPath(s.source) == source; });
        if (status == statuses.end()) continue;
        for (auto& destination : backup.destinations) {
            const VPath path(destination.path);
            auto match = std::ranges::find_if(status->destinations,
                                              [&](const auto& d) { return VPath(d.path) == path; });
            if (match != status->destinations.end()) destination.last_finish_time = match->last_finish_time;
        }
    }
}

// The copy records, pending changes and copies that gave up of the status
// file go to the backups of the same source.
// A kept change has its destination walked again (and the change made
// before the walk) as after any failure there.
void merge_records(const std::vector<BackupRunningStatus>& statuses) {
    auto& manager = backup_manager();
    std::vector<std::pair<std::string, std::string>> waiting;
    {
        // The names are copied out while the table is locked, and the failures are noted after the
        // lock is released. A status whose source is not in the table is skipped along with its
        // records.
        std::unique_lock lock(manager.lock);
        for (const auto& status : statuses) {
            BackupState* state = manager.find(status.source);
            if (!state) continue;
            state->copied.insert(status.copied.begin(), status.copied.end());
            state->pending.insert(state->pending.end(), status.pending.begin(), status.pending.end());
            state->failed_copies.insert(status.failed_copies.begin(), status.failed_copies.end());
            for (const auto& change : status.pending) waiting.emplace_back(state->backup.source, change.path);
        }
    }
    for (const auto& [source, path] : waiting) note_destination_failure(source, path);
}

std::string debug_list(const std::vector<std::string>& paths) {
    std::vector<std::string> quoted;
    for (const auto& path : paths) quoted.push_back(debug_quoted(path));
    return fmt::format("[{}]", fmt::join(quoted, ", "));
}

}  // namespace

// A settings file that cannot be read ends the load before the status file is looked at. One that
// reads but does not parse counts as an empty list, so start-up goes on.
Task<VoidResult> load_backup_config() {
    const auto& path = backup_manager().config_path();
    auto text = platform::read_whole_file(path);
    if (!text) co_return fail(ErrorKind::Io, text.error().message());
    auto parsed = parse_backup_config(*text);
    if (!parsed) {
        // The next change would save over every backup the file still
        // holds: it is kept aside first.
        const auto aside = kit::set_aside_bad_file(path);
        TV_ERROR(kTarget, "backup settings file {} is damaged ({}){}, starting without its backups",
                 path.string(), parsed.error().display(),
                 aside ? fmt::format("; set aside as {}", aside->string()) : std::string());
    }
    std::vector<Backup> backups = parsed ? std::move(*parsed) : std::vector<Backup>{};
    auto statuses = load_running_status(backups);
    if (!statuses) co_return fail(std::move(statuses.error()));
    merge_finish_times(backups, *statuses);
    for (auto& backup : backups) {
        // One backup that fails does not stop the rest. If two entries name the same source, the
        // first is inserted and the second gets AddrInUse and a warning.
        auto inserted = co_await insert_backup(std::move(backup));
        if (!inserted) TV_WARN(kTarget, "load backup config failed: Err({})", inserted.error().display());
    }
    // Has to follow the inserts: the records go into table entries, and insert_backup puts a fresh
    // state into the slot, which would wipe out records merged earlier.
    merge_records(*statuses);
    co_return VoidResult{};
}

Task<VoidResult> insert_backup(Backup backup) {
    auto& manager = backup_manager();
    {
        std::shared_lock lock(manager.lock);
        if (manager.find(backup.source)) {
            co_return fail(ErrorKind::AddrInUse, VPath(backup.source).str() + " backup already exists");
        }
    }
    // The state is built outside the table because the lookup and the watcher start are awaited,
    // and the lock must not be held meanwhile. A source that does not resolve gets no watcher,
    // just the Error status with the lookup's text.
    BackupState state;
    auto found = co_await find_by_path_default(*get_file_system(), backup.source);
    if (!found) {
        state.status = {BackupStatusKind::Error, format_core_error(found.error())};
    } else if (backup.file_system_watch_enabled) {
        auto watcher = co_await new_file_system_watcher(backup.source, *found);
        if (watcher) {
            state.watcher = std::move(*watcher);
        } else if (watcher.error().kind() != ErrorKind::Unsupported) {
            TV_ERROR(kTarget, "new_file_system_watcher failed: {}", watcher.error().display());
        } else {
            // Not logged as an error: info_of turns this mark into a line saying that the source
            // is followed by walks.
            state.watch_unsupported = true;
        }
    }
    // Taken before the settings are moved into the state, since backup.source cannot be relied on
    // after that.
    const VPath key(backup.source);
    state.backup = std::move(backup);
    // Declared outside the locked block so that a watcher found in the slot is let go after the
    // lock is released. For a new source the slot starts empty and this stays null.
    std::shared_ptr<FileSystemWatcher> replaced;
    {
        std::unique_lock lock(manager.lock);
        auto& slot = manager.table[key];
        replaced = std::move(slot.watcher);
        slot = std::move(state);
    }
    co_return VoidResult{};
}

// The lock is held for the whole scan, so starting a walker and recording it look like one step to
// other lock holders. With destination A in a running walk, B still waiting for its retry and C
// due, the new walker gets C alone.
void housekeeper_tick(std::chrono::system_clock::time_point now, bool first_run) {
    auto& manager = backup_manager();
    std::unique_lock lock(manager.lock);
    for (auto& [source, state] : manager.table) {
        Backup& backup = state.backup;
        if (!backup.is_enabled) continue;
        if (first_run && backup.force_walk_through_on_start) {
            for (auto& destination : backup.destinations) destination.last_finish_time.reset();
        }
        std::vector<std::string> due;
        for (const auto& destination : backup.destinations) {
            if (!destination.is_enabled) continue;
            const VPath path(destination.path);
            // A destination named in a walker record is left to that walker, so it is not walked
            // twice at once. A record that stayed in state.walkers after its walk ended would keep
            // its destinations from being picked again.
            const bool walking = std::ranges::any_of(state.walkers, [&](const WalkerRecord& walker) {
                return std::ranges::any_of(walker.destinations, [&](const std::string& d) { return VPath(d) == path; });
            });
            if (walking) continue;
            // A destination that fell behind is walked again once its wait
            // is over, whatever its interval and schedules say.
            const auto retry = state.retries.find(path.str());
            // The wait is measured on clock().now(), not on the system time passed in, which goes
            // to destination_due.
            if (retry != state.retries.end() && clock().now() < retry->second.not_before) continue;
            if (retry != state.retries.end()) {
                TV_INFO(kTarget, "backup housekeeper: walk through {} again after a failure",
                        debug_quoted(destination.path));
                due.push_back(destination.path);
                continue;
            }
            // The schedule is read for the Schedule reason alone. A reason other than the two
            // logged here still makes the destination due, without a line of its own.
            const Due verdict = destination_due(backup, destination, now);
            if (verdict.reason == DueReason::NeverFinished) {
                TV_INFO(kTarget, "backup housekeeper: walk through {} last_finish_time is None",
                        debug_quoted(destination.path));
            } else if (verdict.reason == DueReason::Schedule) {
                TV_INFO(kTarget, "backup housekeeper: walk through {} on schedule {}", debug_quoted(destination.path),
                        schedule_debug(*verdict.schedule));
            }
            if (verdict.reason != DueReason::NotDue) due.push_back(destination.path);
        }
        if (due.empty()) continue;
        TV_INFO(kTarget, "walk_through_destination: {} to dest {}", debug_quoted(backup.source), debug_list(due));
        state.walkers.push_back(start_walker(backup, backup.source, std::move(due)));
    }
}

Task<void> init_backup_manager() {
    // Ended copies report to their backup from here on.
    install_task_owner_listener();
    // A failed load does not end the manager: the loop below runs with whatever the table holds,
    // so backups added later are still walked.
    if (auto loaded = co_await load_backup_config(); !loaded) {
        TV_DEBUG(kTarget, "load backup config failed: {}", loaded.error().display());
    }
    bool first_run = true;
    // Copy records change with every copy: the file, which holds them all,
    // is written at most every few seconds (and at shutdown).
    auto last_save = clock().now();
    for (;;) {
        co_await check_watched_sources();
        housekeeper_tick(clock().system_now(), first_run);
        // Left set, this would reset the finish times of walk-on-start backups at every pass, and
        // they would be walked over and over.
        first_run = false;
        if (backup_manager().status_dirty && clock().now() - last_save >= kRecordSaveInterval) {
            last_save = clock().now();
            auto saved = save_running_status();
            if (!saved) TV_ERROR(kTarget, "save backup status failed: {}", saved.error().display());
        }
        co_await clock().sleep(std::chrono::seconds(1));
    }
}

// Watchers are moved out under the lock but let go when the function returns, after the lock is
// released and the records are saved.
void stop_backups() {
    auto& manager = backup_manager();
    std::vector<std::shared_ptr<FileSystemWatcher>> watchers;
    {
        std::unique_lock lock(manager.lock);
        for (auto& [source, state] : manager.table) {
            for (auto& walker : state.walkers) walker.task.abort();
            watchers.push_back(std::move(state.watcher));
        }
    }
    // Copy records of the last second are not lost with the process.
    if (manager.status_dirty) {
        auto saved = save_running_status();
        if (!saved) TV_ERROR(kTarget, "save backup status failed: {}", saved.error().display());
    }
}

}  // namespace cloudapi::jobs::backup
