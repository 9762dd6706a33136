/*
 * Carries out the requests that list, add, change and remove backups. A change is made to the
 * shared table under the manager's exclusive lock, while path checks, source lookups and watcher
 * starts are awaited without it, so code that comes back from a wait looks the backup up again by
 * its source. Walks are started and aborted through the walker records in the backup's state,
 * which the housekeeper also reads. Most changes end by saving the settings; restarting the walks
 * changes the state in memory and leaves the new walk to the housekeeper.
 */
#include "jobs/backup/operations.hpp"

#include <algorithm>
#include <mutex>

#include "jobs/backup/manager.hpp"
#include "jobs/backup/pending_changes.hpp"
#include "jobs/backup/path_checks.hpp"
#include "jobs/backup/walker.hpp"
#include "jobs/backup/watcher.hpp"
#include "vfs/fs_listing.hpp"
#include "kit/logging/logging.hpp"
#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"
#include "jobs/backup/log_target.hpp"

namespace cloudapi::jobs::backup {

using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;
using kit::filetime_now;
using kit::make_error;
using vfs::find_by_path_default;
using vfs::get_file_system;
using vfs::entry::EntryPtr;

namespace {


CoreError not_found(std::string_view source) {
    return make_error(ErrorKind::NotFound, VPath(source).str() + " backup not found");
}

// Destinations are matched through this, so two spellings that VPath treats as equal count as one
// destination.
bool same(const std::string& a, const std::string& b) { return VPath(a) == VPath(b); }

std::vector<std::string> destination_paths(const std::vector<Destination>& destinations) {
    std::vector<std::string> out;
    for (const auto& destination : destinations) out.push_back(destination.path);
    return out;
}

// Takes the path out of every walk; a walk left without destinations stops.
void take_out_of_walkers(BackupState& state, const std::string& path) {
    // The caller holds the table's exclusive lock. With walks over {A, B} and {A}, taking out A
    // leaves the first running with B in its record, while the second is aborted and its record
    // dropped. The abort comes before the erase because the record holds the task.
    for (auto& walker : state.walkers) {
        std::erase_if(walker.destinations, [&](const std::string& d) { return same(d, path); });
        if (walker.destinations.empty()) walker.task.abort();
    }
    std::erase_if(state.walkers, [](const WalkerRecord& walker) { return walker.destinations.empty(); });
}

// The caller holds the exclusive lock. Clearing the records matters as much as the abort:
// housekeeper_tick skips a destination for as long as a record names it.
void stop_walks(BackupState& state) {
    for (auto& walker : state.walkers) walker.task.abort();
    state.walkers.clear();
}

// The caller holds the exclusive lock and has checked that the destination is enabled. Recording
// the walker at once keeps the next housekeeper pass from starting a second walk over the same
// destination.
void start_walk(BackupState& state, const std::string& destination) {
    state.walkers.push_back(start_walker(state.backup, state.backup.source, {destination}));
}

// Starts the watcher of a backup that has none on its resolved source:
// success whether or not the watcher itself started.
Task<VoidResult> start_backup_watcher(const std::string& source, EntryPtr found) {
    auto watcher = co_await new_file_system_watcher(source, std::move(found));
    if (!watcher) {
        // Storage that cannot be watched is an expected case and is marked for info_of instead of
        // logged. The mark is written on every failure, so a later failure of another kind clears
        // it.
        const bool unsupported = watcher.error().kind() == ErrorKind::Unsupported;
        if (!unsupported) TV_ERROR(kTarget, "new_file_system_watcher failed: {}", watcher.error().display());
        auto& manager = backup_manager();
        std::unique_lock lock(manager.lock);
        if (BackupState* state = manager.find(source)) state->watch_unsupported = unsupported;
        co_return VoidResult{};
    }
    auto& manager = backup_manager();
    // Declared before the lock, so it is destroyed after it: a watcher that is not wanted is let
    // go with the table already unlocked.
    std::shared_ptr<FileSystemWatcher> unused;
    std::unique_lock lock(manager.lock);
    BackupState* state = manager.find(source);
    // The table may have changed while the watcher was being started. If the backup was removed or
    // switched off, its watch switch was turned off, or another watcher was put in place, the new
    // one is dropped and the call still succeeds.
    if (!state || state->watcher || !state->backup.is_enabled || !state->backup.file_system_watch_enabled) {
        unused = std::move(*watcher);
    } else {
        state->watcher = std::move(*watcher);
        state->vanished_watch_path.reset();
    }
    co_return VoidResult{};
}

// Looks the source up, then starts its watcher: the lookup's error, else
// success whether or not the watcher itself started.
Task<VoidResult> start_backup_watcher(const std::string& source) {
    // The lookup comes first because its error is the one failure the caller gets to see; a
    // watcher that fails to start is logged or marked.
    auto found = co_await find_by_path_default(*get_file_system(), source);
    if (!found) co_return fail(std::move(found.error()));
    co_return co_await start_backup_watcher(source, std::move(*found));
}

// Whether bringing the backup in line with the request starts a watcher:
// one switched on, or a backup switched on that watches, while none runs.
bool update_starts_watcher(const BackupState& state, const Backup& request) {
    // A backup switched from off to on with watching on gives true. One that already has both
    // switches on but no watcher gives false, so an ordinary update does not retry a watcher that
    // failed to start.
    if (state.watcher || !request.is_enabled || !request.file_system_watch_enabled) return false;
    return !state.backup.is_enabled || !state.backup.file_system_watch_enabled;
}

// The caller has already changed the table. If the save fails its error is returned and the
// success line is not logged, but the change in memory stays.
Task<VoidResult> save_and_log(std::string success) {
    auto saved = save_backup_config();
    if (!saved) co_return saved;
    TV_INFO(kTarget, "{}", success);
    co_return VoidResult{};
}

// A backup added with proto defaults is off in every way without a word:
// each switch that keeps it from copying is named.
std::vector<std::string> what_is_off(const Backup& backup) {
    std::vector<std::string> out;
    if (!backup.is_enabled) out.emplace_back("Backup is disabled: nothing is copied until it is enabled");
    // none_of is true for an empty list, so a backup without destinations gets this line too.
    if (std::ranges::none_of(backup.destinations, &Destination::is_enabled)) {
        out.emplace_back("No destination is enabled: nothing is copied until one is");
    }
    if (!backup.file_system_watch_enabled) {
        // Schedules count only when they are switched on and at least one exists. An interval of 0
        // with schedules listed but switched off therefore gives the second text.
        const bool walks = backup.walk_through_interval > 0 ||
                           (backup.time_schedules_enabled && !backup.time_schedules.empty());
        out.emplace_back(walks ? "Backup watcher is disabled: changes are copied by the walks only"
                               : "Backup watcher is disabled and no walk interval or schedule is set: "
                                 "changes are not copied until a walk is restarted");
    }
    return out;
}

// A source whose storage has no disk folder to watch (an encrypted folder
// keeps its files under other names) is followed by its walks only.
std::string unwatched_text(const Backup& backup) {
    // An interval of 3600 reads "every 3600 s"; 0 means no interval walks, which leaves schedules
    // and restarts.
    if (backup.walk_through_interval > 0) {
        return fmt::format("The source cannot be watched: its changes are copied by the walks every {} s",
                           backup.walk_through_interval);
    }
    return "The source cannot be watched and no walk interval is set: its changes are copied only by "
           "scheduled or restarted walks";
}

// Builds a copy of the state for the caller to keep after the lock is released; the lock must be
// held while this runs. The switch, pending, failed and refused lines are made anew at each call
// and stamped with the current time, while the recorded errors are appended as they were stored.
BackupInfo info_of(const BackupState& state) {
    BackupInfo info;
    info.status = state.status;
    info.backup = state.backup;
    if (!state.watcher) {
        // Without a record nothing watches, whatever the switch says.
        info.watcher = state.backup.file_system_watch_enabled ? WatcherState::Stopped : WatcherState::Disabled;
    } else if (auto error = state.watcher->error()) {
        // A watcher that reports an error counts as Failed whether or not it still runs, because
        // the error is asked for before is_running.
        info.watcher = WatcherState::Failed;
        info.watcher_text = *error;
    } else {
        info.watcher = state.watcher->is_running() ? WatcherState::Running : WatcherState::Stopped;
    }
    info.counters = state.counters;
    // What keeps the backup from following its source comes first, then
    // what has not reached a destination yet, then the recent errors.
    const FileTime now = filetime_now();
    for (auto& text : what_is_off(state.backup)) info.errors.push_back({now, std::move(text)});
    // Needs all three: watching is wanted, no watcher exists, and the last start failed as
    // unsupported. A watcher that failed for another reason shows as Stopped without this line.
    if (state.backup.file_system_watch_enabled && !state.watcher && state.watch_unsupported) {
        info.errors.push_back({now, unwatched_text(state.backup)});
    }
    for (const auto& change : state.pending) info.errors.push_back({now, pending_change_text(change)});
    for (const auto& [path, text] : state.failed_copies) info.errors.push_back({now, text});
    for (const auto& [path, text] : state.refused_sources) info.errors.push_back({now, text});
    info.errors.insert(info.errors.end(), state.errors.begin(), state.errors.end());
    return info;
}

}  // namespace

std::vector<BackupInfo> list_backups() {
    auto& manager = backup_manager();
    // A shared lock is enough for reading, so several listings can run side by side; changes wait
    // until the copies are made.
    std::shared_lock lock(manager.lock);
    std::vector<BackupInfo> out;
    for (const auto& [source, state] : manager.table) out.push_back(info_of(state));
    return out;
}

Result<BackupInfo> get_backup_info(std::string_view source) {
    auto& manager = backup_manager();
    std::shared_lock lock(manager.lock);
    const BackupState* state = manager.find(source);
    if (!state) return fail(not_found(source));
    return info_of(*state);
}

Task<VoidResult> add_backup(Backup backup) {
    // Copied first because backup is moved into insert_backup, and the source is still needed for
    // the log line.
    const std::string source = backup.source;
    TV_DEBUG(kTarget, "backupman: add_backup: {}", debug_quoted(source));
    if (auto checked = co_await check_backup_paths(source, destination_paths(backup.destinations)); !checked) {
        co_return checked;
    }
    // Starts no walk itself: the new entry is picked up by the next housekeeper pass that finds a
    // destination due.
    auto inserted = co_await insert_backup(std::move(backup));
    if (!inserted) co_return inserted;
    co_return co_await save_and_log("backupman: add_backup: " + debug_quoted(source) + " success");
}

Task<VoidResult> remove_backup(std::string source) {
    TV_DEBUG(kTarget, "backupman: remove_backup: {}", debug_quoted(source));
    std::optional<BackupState> removed;
    {
        auto& manager = backup_manager();
        std::unique_lock lock(manager.lock);
        auto it = manager.table.find(VPath(source));
        if (it == manager.table.end()) co_return fail(not_found(source));
        // The state is moved out before the entry is erased, so the walks can be stopped and the
        // watcher let go on a state the table no longer knows.
        removed = std::move(it->second);
        manager.table.erase(it);
        stop_walks(*removed);
    }
    // Done after the lock is released, so that tearing down the watcher does not hold up other
    // users of the table.
    removed.reset();
    co_return co_await save_and_log("backupman: remove_backup: " + debug_quoted(source) + " success");
}

Task<VoidResult> update_backup(Backup request) {
    const std::string source = request.source;
    TV_DEBUG(kTarget, "backupman: update_backup: {}", debug_quoted(source));
    // The source is resolved before anything changes, so that an update
    // whose lookup fails leaves the backup exactly as it was.
    bool watcher_wanted = false;
    {
        auto& manager = backup_manager();
        std::shared_lock lock(manager.lock);
        const BackupState* state = manager.find(source);
        if (!state) co_return fail(not_found(source));
        // A forecast made under the shared lock, used to decide whether the source must be
        // resolved up front. The decision that counts is start_watcher_after, taken again under
        // the exclusive lock.
        watcher_wanted = update_starts_watcher(*state, request);
    }
    if (auto checked = co_await check_backup_paths(source, destination_paths(request.destinations)); !checked) {
        co_return checked;
    }
    // Stays null when no watcher start was foreseen, which is how the code after the update knows
    // that it still has to look the source up.
    EntryPtr resolved;
    if (watcher_wanted) {
        auto found = co_await find_by_path_default(*get_file_system(), source);
        if (!found) co_return fail(std::move(found.error()));
        resolved = std::move(*found);
    }
    bool start_watcher_after = false;
    std::shared_ptr<FileSystemWatcher> dropped;
    {
        auto& manager = backup_manager();
        std::unique_lock lock(manager.lock);
        // Looked up again because the lock was released during the checks: the backup may have
        // been removed, and the earlier pointer must not be used.
        BackupState* state = manager.find(source);
        if (!state) co_return fail(not_found(source));
        Backup& backup = state->backup;
        if (backup.is_enabled != request.is_enabled) {
            // Set before the destinations and the watch switch are handled, since the watch branch
            // further down tests the new value.
            backup.is_enabled = request.is_enabled;
            if (!request.is_enabled) {
                stop_walks(*state);
                dropped = std::move(state->watcher);
            } else if (request.file_system_watch_enabled && !state->watcher) {
                // The start is awaited, so it is put off until the lock is released. A request
                // that turns on both the backup and its watching sets this flag twice but starts
                // one watcher.
                start_watcher_after = true;
            }
        }
        // Loops over a copy because the body erases from backup.destinations, which would
        // invalidate the iterators of a loop over the list itself.
        for (const auto& existing : std::vector<Destination>(backup.destinations)) {
            const bool kept = std::ranges::any_of(request.destinations,
                                                  [&](const Destination& d) { return same(d.path, existing.path); });
            if (kept) continue;
            take_out_of_walkers(*state, existing.path);
            std::erase_if(backup.destinations, [&](const Destination& d) { return same(d.path, existing.path); });
        }
        for (const auto& wanted : request.destinations) {
            auto mine = std::ranges::find_if(backup.destinations,
                                             [&](const Destination& d) { return same(d.path, wanted.path); });
            if (mine == backup.destinations.end()) {
                // With stored destinations A and B and a request for B and C, A has been erased by
                // now, B is compared with its stored entry and C is appended here.
                backup.destinations.push_back(wanted);
                if (wanted.is_enabled) start_walk(*state, wanted.path);
                continue;
            }
            // For a destination that stays, just the enabled switch is taken from the request; the
            // stored entry keeps its other values, the last finish time among them.
            if (mine->is_enabled && !wanted.is_enabled) {
                take_out_of_walkers(*state, mine->path);
                mine->is_enabled = false;
            } else if (!mine->is_enabled && wanted.is_enabled) {
                // Switched on before the walk starts, so that start_walker is given settings in
                // which the destination is already enabled.
                mine->is_enabled = true;
                start_walk(*state, mine->path);
            }
        }
        // Compares the stored switch with the requested one, so it has to run before the
        // assignments below overwrite the stored value.
        if (backup.file_system_watch_enabled != request.file_system_watch_enabled) {
            if (!request.file_system_watch_enabled) {
                dropped = std::move(state->watcher);
            } else if (!state->watcher && backup.is_enabled) {
                start_watcher_after = true;
            }
        }
        backup.file_replace_rule = request.file_replace_rule;
        backup.file_delete_rule = request.file_delete_rule;
        backup.file_completion_rule = request.file_completion_rule;
        backup.time_schedules_enabled = request.time_schedules_enabled;
        backup.filename_rules = request.filename_rules;
        backup.time_schedules = request.time_schedules;
        backup.walk_through_interval = request.walk_through_interval;
        backup.force_walk_through_on_start = request.force_walk_through_on_start;
        backup.file_system_watch_enabled = request.file_system_watch_enabled;
    }
    dropped.reset();
    if (start_watcher_after) {
        // The table may have changed while the source was looked up: an
        // entry resolved for a start that was not foreseen is looked up now.
        if (!resolved) {
            auto found = co_await find_by_path_default(*get_file_system(), source);
            if (!found) co_return fail(std::move(found.error()));
            resolved = std::move(*found);
        }
        auto started = co_await start_backup_watcher(source, std::move(resolved));
        if (!started) co_return started;
    }
    co_return co_await save_and_log("backupman: update_backup: " + debug_quoted(source) + " success");
}

Task<VoidResult> add_backup_destination(std::string source, std::vector<Destination> destinations) {
    if (auto checked = co_await check_backup_paths(source, destination_paths(destinations)); !checked) {
        co_return checked;
    }
    {
        auto& manager = backup_manager();
        std::unique_lock lock(manager.lock);
        BackupState* state = manager.find(source);
        if (!state) co_return fail(not_found(source));
        for (const auto& destination : destinations) {
            // A destination that is already there is skipped and keeps its stored settings. The
            // test runs against the growing list, so a path given twice in one request is added,
            // and walked, once.
            if (std::ranges::any_of(state->backup.destinations,
                                    [&](const Destination& d) { return same(d.path, destination.path); })) {
                continue;
            }
            state->backup.destinations.push_back(destination);
            if (destination.is_enabled) start_walk(*state, destination.path);
        }
    }
    co_return save_backup_config();
}

Task<VoidResult> remove_backup_destination(std::string source, std::vector<std::string> paths) {
    TV_DEBUG(kTarget, "backupman: remove_backup_destination: {}", debug_quoted(source));
    {
        auto& manager = backup_manager();
        std::unique_lock lock(manager.lock);
        BackupState* state = manager.find(source);
        if (!state) co_return fail(not_found(source));
        for (const auto& path : paths) {
            // A path that is not a destination of this backup matches nothing and is passed over;
            // the call still saves and succeeds.
            take_out_of_walkers(*state, path);
            std::erase_if(state->backup.destinations, [&](const Destination& d) { return same(d.path, path); });
        }
    }
    co_return co_await save_and_log("backupman: remove_backup_destination: " + debug_quoted(source) + " success");
}

Task<VoidResult> set_enable_backup(std::string source, bool enabled) {
    TV_DEBUG(kTarget, "backupman: set_enable_backup: {} enable: {}", debug_quoted(source), enabled);
    bool start_watcher_after = false;
    std::shared_ptr<FileSystemWatcher> dropped;
    {
        auto& manager = backup_manager();
        std::unique_lock lock(manager.lock);
        BackupState* state = manager.find(source);
        if (!state) co_return fail(not_found(source));
        // Setting the value it already has leaves walks and watcher alone, though the settings are
        // still saved.
        if (state->backup.is_enabled != enabled) {
            state->backup.is_enabled = enabled;
            if (!enabled) {
                stop_walks(*state);
                // Taken out under the lock, so the state no longer has a watcher once the lock is
                // released, and let go by the reset after the block.
                dropped = std::move(state->watcher);
            } else if (state->backup.file_system_watch_enabled && !state->watcher) {
                start_watcher_after = true;
            }
        }
    }
    dropped.reset();
    if (start_watcher_after) {
        auto started = co_await start_backup_watcher(source);
        if (!started) co_return started;
    }
    co_return co_await save_and_log(fmt::format("backupman: set_enable_backup: {} enable: {} success",
                                                debug_quoted(source), enabled));
}

Task<VoidResult> set_enable_file_system_watch(std::string source, bool enabled) {
    TV_DEBUG(kTarget, "backupman: set_enable_file_system_watch: {} enable: {}", debug_quoted(source), enabled);
    // Holds a share of the running watcher so that it stays alive while start_watcher is awaited
    // without the lock, even if the table lets go of it meanwhile.
    std::shared_ptr<FileSystemWatcher> existing;
    std::shared_ptr<FileSystemWatcher> dropped;
    {
        auto& manager = backup_manager();
        std::unique_lock lock(manager.lock);
        BackupState* state = manager.find(source);
        if (!state) co_return fail(not_found(source));
        // Unlike set_enable_backup, an unchanged switch returns here without a save.
        if (state->backup.file_system_watch_enabled == enabled) co_return VoidResult{};
        state->backup.file_system_watch_enabled = enabled;
        if (!enabled) {
            dropped = std::move(state->watcher);
        } else {
            existing = state->watcher;
        }
    }
    dropped.reset();
    if (enabled && !existing) {
        // On a backup that is switched off, the check in start_backup_watcher discards the new
        // watcher. The switch is saved all the same, and set_enable_backup starts a watcher once
        // the backup is enabled.
        auto started = co_await start_backup_watcher(source);
        if (!started) co_return started;
    } else if (enabled) {
        auto started = co_await start_watcher(*existing);
        if (!started) {
            // Just logged: the switch stays on, is saved below, and the call succeeds.
            TV_ERROR(kTarget, "backup set_enabel_file_system_watch: start filesystem watcher failed: {}",
                     started.error().display());
        }
    }
    co_return co_await save_and_log(fmt::format("backupman: set_enable_file_system_watch: {} enable: {} success",
                                                debug_quoted(source), enabled));
}

Task<VoidResult> restart_walk_through(std::string source) {
    TV_INFO(kTarget, "backup: restart_walk_through: {}", debug_quoted(source));
    auto& manager = backup_manager();
    std::unique_lock lock(manager.lock);
    BackupState* state = manager.find(source);
    if (!state) {
        TV_ERROR(kTarget, "backup: restart_walk_through: {} not found", debug_quoted(source));
        co_return fail(not_found(source));
    }
    // The old walks go first, because the housekeeper skips destinations that a walker record
    // still names.
    stop_walks(*state);
    // With no finish time the destinations count as never finished, and the next housekeeper pass
    // gathers them into one walk. A destination waiting for a retry still waits its time out, and
    // a disabled one is still skipped. Nothing is saved here.
    for (auto& destination : state->backup.destinations) destination.last_finish_time.reset();
    co_return VoidResult{};
}

}  // namespace cloudapi::jobs::backup
