/*
 * Translates one change in the virtual tree into work at the destinations of each backup it
 * concerns. dispatch_to_backups picks the backups from a snapshot and deals itself with a folder
 * above a source going away; the rest passes to handle_quilmar_notify, which chooses by event kind
 * and, for renames, by which end lies inside the source. Single files are copied and awaited,
 * while whole folders are handed to a walker that runs on its own. Failures are logged and do not
 * stop the backups that follow.
 */
#include "jobs/backup/tree_changes.hpp"

#include "jobs/backup/backup_to.hpp"
#include "jobs/backup/local_changes.hpp"
#include "jobs/backup/table.hpp"
#include "jobs/backup/walker.hpp"
#include "vfs/fs_listing.hpp"
#include "kit/logging/logging.hpp"
#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"
#include "jobs/backup/log_target.hpp"

namespace cloudapi::jobs::backup {

using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::debug_quoted;
using vfs::ChangeEvent;
using vfs::ChangeKind;
using vfs::debug_text;
using vfs::find_by_path_default;
using vfs::get_file_system;
using vfs::entry::debug_text;
using vfs::fs::debug_text;
using vfs::provider::debug_text;

namespace {


// The source itself counts as inside. An empty path is inside nothing, so an event without a
// new_path cannot match through it.
bool inside(const std::string& path, const std::string& source) {
    return !path.empty() && VPath(path).starts_with(VPath(source));
}

// The lookup supplies the size and kind that backup_to_all needs. A file that is gone again by now
// is logged and skipped.
Task<void> copy_found(const Backup& backup, const std::string& path) {
    auto found = co_await find_by_path_default(*get_file_system(), path);
    if (!found) {
        TV_ERROR(kTarget, "handle_quilmar_notify: source not found: {}", debug_quoted(path));
        co_return;
    }
    (void)co_await backup_to_all(backup, path, (*found)->get_size(), (*found)->is_dir(), false);
}

// The source root itself deleted or renamed away: the destinations stay.
Task<void> remove_everywhere(const Backup& backup, const std::string& path) {
    // This test has to come before the removal: without it, deleting or moving the source folder
    // would be carried out at the destinations as well.
    if (is_source_root(backup, path)) {
        record_source_vanished(backup);
        co_return;
    }
    auto removed = co_await remove_from_all_dests(backup, path);
    if (removed) {
        TV_INFO(kTarget, "handle_quilmar_notify: delete file and remove from all dests {}", debug_quoted(path));
    } else {
        TV_ERROR(kTarget, "remove {} failed: {}", debug_quoted(path), removed.error().display());
    }
}

}  // namespace

Task<VoidResult> handle_quilmar_notify(const Backup& backup, const ChangeEvent& event) {
    TV_DEBUG(kTarget, "handle_quilmar_notify: {}", debug_text(event));
    switch (event.kind) {
        case ChangeKind::Created:
            if (event.is_dir) {
                // The walk is started, not awaited, so a large new folder does not hold up the
                // events and backups behind it.
                TV_DEBUG(kTarget, "handle_quilmar_notify: create folder and walk_through {}", debug_quoted(event.path));
                (void)walk_through_all(backup, event.path);
            } else {
                TV_DEBUG(kTarget, "handle_quilmar_notify: create file and backup to all dests {}",
                         debug_quoted(event.path));
                co_await copy_found(backup, event.path);
            }
            break;
        case ChangeKind::Deleted:
            TV_DEBUG(kTarget, "handle_quilmar_notify: delete file and remove from all dests {}", debug_quoted(event.path));
            co_await remove_everywhere(backup, event.path);
            break;
        case ChangeKind::Renamed: {
            const std::string& from = event.path;
            const std::string& to = event.new_path;
            TV_DEBUG(kTarget, "handle_quilmar_notify: rename {} to {}", debug_quoted(from), debug_quoted(to));
            // With source /s, a rename from /s/a to /s/b is repeated at the destinations, /s/a to
            // /x/a acts as a delete, /x/a to /s/a acts as a new entry, and /x/a to /x/b does
            // nothing.
            const bool from_inside = inside(from, backup.source);
            const bool to_inside = inside(to, backup.source);
            if (from_inside && to_inside) {
                // The entry already has its new name, so its size is read there. If it cannot be
                // found, the rename is not passed on to the destinations.
                auto found = co_await find_by_path_default(*get_file_system(), to);
                if (!found) {
                    TV_ERROR(kTarget, "handle_quilmar_notify: source not found: {}", debug_quoted(to));
                    break;
                }
                auto renamed = co_await rename_in_all_dests(backup, from, to, event.is_dir, (*found)->get_size());
                if (renamed) {
                    TV_INFO(kTarget, "handle_quilmar_notify: rename {} to {} success", debug_quoted(from),
                            debug_quoted(to));
                } else {
                    TV_ERROR(kTarget, "rename {} to {} failed: {}", debug_quoted(from), debug_quoted(to),
                             renamed.error().display());
                }
            } else if (from_inside) {
                // Goes through the same root check as a delete, so renaming the source folder to a
                // place outside itself does not empty the destinations.
                co_await remove_everywhere(backup, from);
            } else if (to_inside) {
                if (event.is_dir) {
                    TV_INFO(kTarget, "handle_quilmar_notify: rename from other place to source, walk through all destinations {}",
                            debug_quoted(to));
                    (void)walk_through_all(backup, to);
                } else {
                    TV_INFO(kTarget, "handle_quilmar_notify: rename from other place to source, backup to all destinations {}",
                            debug_quoted(to));
                    co_await copy_found(backup, to);
                }
            } else {
                TV_DEBUG(kTarget, "handle_quilmar_notify: rename from other place to other place, do nothing");
            }
            break;
        }
    }
    co_return VoidResult{};
}

Task<void> dispatch_to_backups(const ChangeEvent& event) {
    // Each reaction may wait, and the table lock must not be held across a wait, so the loop runs
    // on copies; settings changed meanwhile apply from the next event.
    for (const auto& backup : snapshot_backups()) {
        if (!backup.is_enabled || !backup.file_system_watch_enabled) continue;
        // A folder above the source deleted or renamed takes the source
        // with it: the same as the source itself going.
        const bool takes_source = (event.kind == ChangeKind::Deleted || event.kind == ChangeKind::Renamed) &&
                                  !is_source_root(backup, event.path) && inside(backup.source, event.path);
        // With source /a/b and a delete of /a, the event path is not inside the source, so the
        // test below would pass over it. The root itself is excluded above and is handled by
        // remove_everywhere.
        if (takes_source) {
            record_source_vanished(backup);
            continue;
        }
        // One end inside the source is enough, so that renames into it and out of it are both
        // served.
        if (!inside(event.path, backup.source) && !inside(event.new_path, backup.source)) continue;
        (void)co_await handle_quilmar_notify(backup, event);
    }
}

}  // namespace cloudapi::jobs::backup
