/*
 * Checks by folder identity whether each watched source is still the folder its watcher was
 * started on, drops the watcher when it is not, and starts a new one with a catch-up walk when a
 * folder is back. The table is first copied into looks under the shared lock, the folders are then
 * examined without it, and each change is made under the exclusive lock after testing the state
 * again. Setting vanished_watch_path while taking the watcher away is what makes later calls look
 * for the source's return.
 */
#include "jobs/backup/source_watch.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/backup/local_changes.hpp"
#include "jobs/backup/table.hpp"
#include "jobs/backup/walker.hpp"
#include "jobs/backup/watcher.hpp"
#include "kit/logging/logging.hpp"
#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/virtual_file_system.hpp"
#include "jobs/backup/log_target.hpp"

namespace cloudapi::jobs::backup {

using kit::Task;
using kit::VPath;
using kit::debug_quoted;
using vfs::find_by_path_default;
using vfs::get_file_system;

namespace {


using Identity = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

struct Look {
    std::string source;
    std::filesystem::path path;
    // The watched folder's identity; none for a vanished one.
    Identity watched;
    bool vanished = false;
};

// Tested once for the snapshot and again before a new watcher is stored, because both settings can
// change while the lock is free.
bool watching(const BackupState& state) {
    return state.backup.is_enabled && state.backup.file_system_watch_enabled;
}

}  // namespace

Task<void> check_watched_sources() {
    auto& manager = backup_manager();
    std::vector<Look> looks;
    {
        std::shared_lock lock(manager.lock);
        for (const auto& [key, state] : manager.table) {
            if (!watching(state)) continue;
            // A watcher without an identity is left out, since there is nothing to compare a later
            // look with.
            if (state.watcher && state.watcher->identity) {
                looks.push_back({state.backup.source, state.watcher->watch_path, state.watcher->identity, false});
            } else if (!state.watcher && state.vanished_watch_path) {
                looks.push_back({state.backup.source, *state.vanished_watch_path, std::nullopt, true});
            }
        }
    }
    std::vector<std::shared_ptr<FileSystemWatcher>> dropped;
    std::vector<std::string> back;
    for (const auto& look : looks) {
        const Identity now = folder_identity(look.path);
        if (look.vanished) {
            if (now) back.push_back(look.source);
            continue;
        }
        // The watched identity always holds a value here, so a missing folder (no identity now)
        // and another folder put at the same path both count as vanished.
        if (now == look.watched) continue;
        Backup backup;
        {
            std::unique_lock lock(manager.lock);
            BackupState* state = manager.find(look.source);
            // The lock was free since the look, so the watcher may have been replaced; a differing
            // identity means this result says nothing about the present one.
            if (!state || !state->watcher || state->watcher->identity != look.watched) continue;
            // Moved out rather than reset, so that a last reference is not destroyed while the
            // table lock is held.
            dropped.push_back(std::move(state->watcher));
            state->vanished_watch_path = look.path;
            backup = state->backup;
        }
        TV_ERROR(kTarget, "backup source {} is no longer at {}: its watch stops until it is back",
                 debug_quoted(look.source), debug_quoted(look.path.string()));
        record_source_vanished(backup);
    }
    dropped.clear();
    for (const auto& source : back) {
        auto found = co_await find_by_path_default(*get_file_system(), source);
        if (!found) continue;
        auto watcher = co_await new_file_system_watcher(source, *found);
        if (!watcher) continue;
        // Declared before the lock and therefore destroyed after it: a watcher that is no longer
        // wanted ends with the table unlocked.
        std::shared_ptr<FileSystemWatcher> unused;
        std::unique_lock lock(manager.lock);
        BackupState* state = manager.find(source);
        // Both waits above ran without the lock, so the backup may be gone, watched again or
        // switched off by now.
        if (!state || state->watcher || !watching(*state)) {
            unused = std::move(*watcher);
            continue;
        }
        state->watcher = std::move(*watcher);
        state->vanished_watch_path.reset();
        TV_INFO(kTarget, "backup source {} is back: watched again and walked", debug_quoted(source));
        // What changed while it was away is found by a walk.
        std::vector<std::string> destinations;
        for (const auto& destination : state->backup.destinations) {
            // A destination that a running walker already serves is left out, so this does not
            // start a second walk to it.
            const bool walking = std::ranges::any_of(state->walkers, [&](const WalkerRecord& walker) {
                return std::ranges::any_of(walker.destinations,
                                           [&](const std::string& d) { return VPath(d) == VPath(destination.path); });
            });
            if (destination.is_enabled && !walking) destinations.push_back(destination.path);
        }
        if (!destinations.empty()) {
            state->walkers.push_back(start_walker(state->backup, state->backup.source, std::move(destinations)));
        }
    }
}

}  // namespace cloudapi::jobs::backup
