/*
 * Copies a source folder, or a folder below it, to a set of destinations by listing it breadth
 * first. start_walker spawns run_walker, which calls walk_through and then settles the result in
 * the table: the walker record is removed, and each destination gets either a finish time or a
 * back-off. walk_through replays missed changes first, then lists and copies, and after a full
 * walk with a complete view removes copies whose source is gone. The backup passed in is a
 * snapshot, while status, counters and finish times go to the live table entry, which is looked up
 * anew each time.
 */
#include "jobs/backup/walker.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "jobs/backup/backup_to.hpp"
#include "jobs/backup/copy_records.hpp"
#include "jobs/backup/data_folder_skip.hpp"
#include "jobs/backup/pending_changes.hpp"
#include "jobs/backup/retries.hpp"
#include "jobs/backup/rules.hpp"
#include "vfs/data_folder_reach.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/fs/dir_handles.hpp"
#include "vfs/fs/other_names.hpp"
#include "vfs/fs/process_info.hpp"
#include "kit/logging/logging.hpp"
#include "kit/redact.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"
#include "kit/task_handle.hpp"
#include "kit/utf8.hpp"
#include "kit/vpath.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/virtual_file_system.hpp"
#include "jobs/backup/log_target.hpp"

namespace cloudapi::jobs::backup {

using kit::ErrorKind;
using kit::FileTime;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::backup_runtime;
using kit::clock;
using kit::cut_text;
using kit::fail;
using kit::filetime_now;
using kit::redact_text;
using kit::spawn_task;
using kit::utf8_lossy;
using vfs::get_file_system;
using vfs::entry::EntryPtr;
using vfs::entry::encryption_state;
using vfs::entry::new_uuid_text;
using vfs::fs::create_dir_by_path;
using vfs::fs::new_process_info;
using vfs::fs::read_dir;

namespace {

constexpr const char* kWalkerProcess = "Backup";
constexpr std::size_t kMaxThrownText = 2048;

// Runs `update` on the backup whose source is exactly `path`, if any.
template <class F>
void with_backup(const std::string& path, F update) {
    // The update runs under the exclusive lock, so it must neither wait nor call anything that
    // takes the lock again. For a walk of a folder below the source nothing matches, and the
    // update is skipped.
    auto& manager = backup_manager();
    std::unique_lock lock(manager.lock);
    if (BackupState* state = manager.find(path)) update(*state);
}

// Puts the tail of a path under another folder: folder /d with parts s, a, b and from 1 gives
// /d/a/b. When from equals the number of parts, the folder itself comes back.
std::string joined(const std::string& folder, const std::vector<std::string>& parts, std::size_t from) {
    VPath out(folder);
    for (std::size_t i = from; i < parts.size(); ++i) out = out.join(parts[i]);
    return out.str();
}

// The parameters are taken by value because the coroutine runs on after its caller has returned,
// when references would dangle.
Task<void> run_walker(Backup backup, std::string path, std::vector<std::string> destinations, std::string id) {
    TV_INFO(kTarget, "backup: {} walker started", path);
    // Taken before any listing, so that a change that failed at any time during the walk compares
    // as not earlier.
    const auto started = clock().now();
    with_backup(path, [&](BackupState& state) {
        state.status = {BackupStatusKind::Running, path};
        state.errors.clear();
        state.counters = {};
    });
    // A walk whose folder could not be listed is not a finished walk, nor is
    // one that threw: either way its record must leave the running list, or
    // the housekeeper would take the destinations for walking for good.
    bool walked = false;
    std::optional<std::string> thrown;
    // system_error derives from std::exception, so its clause has to stand first; otherwise an
    // abort would be treated as a failed walk and its record removed below.
    try {
        walked = (co_await walk_through(backup, path, destinations)).has_value();
    } catch (const boost::system::system_error& e) {
        // An abort: the aborting operation owns the record.
        if (e.code() == boost::asio::error::operation_aborted) throw;
        thrown = e.what();
    } catch (const std::exception& e) {
        thrown = e.what();
    } catch (...) {
        thrown = "unknown exception";
    }
    // Redacted before it is cut, since a cut could split a piece of text that the redaction would
    // otherwise recognise.
    if (thrown) TV_ERROR(kTarget, "backup: {} walk failed: {}", path, cut_text(redact_text(*thrown), kMaxThrownText));
    TV_INFO(kTarget, "backup: {} walker finished", path);
    bool finished_any = false;
    {
        auto& manager = backup_manager();
        std::unique_lock lock(manager.lock);
        BackupState* state = manager.find(path);
        // The backup may have left the table during the walk; then there is nothing to settle.
        if (!state) co_return;
        // A source that vanished keeps showing it until it is back.
        if (!state->vanished_watch_path || state->watcher) state->status = {BackupStatusKind::Scanned, {}};
        // The id tells this walker from others of the same source. Without its record the
        // destinations are unknown, so no finish time is set.
        auto it = std::ranges::find(state->walkers, id, &WalkerRecord::id);
        if (it == state->walkers.end()) {
            TV_WARN(kTarget, "walker not found: source: {}, id: {}", path, id);
            co_return;
        }
        // Copied because the erase below destroys the record that holds the list.
        const std::vector<std::string> walked_paths = it->destinations;
        state->walkers.erase(it);
        const FileTime now = filetime_now();
        for (const auto& walked_path : walked_paths) {
            // A destination that could not take a change during the walk
            // has not caught up: it is walked again after its wait.
            const auto retry = state->retries.find(VPath(walked_path).str());
            // A failure during the walk may concern a folder that had already been passed. One
            // from before the start does not count, as the walk read the source after it.
            const bool fell_behind = retry != state->retries.end() && retry->second.last_failure &&
                                     *retry->second.last_failure >= started;
            if (!walked || fell_behind) {
                back_off_destination(*state, walked_path);
                continue;
            }
            // A finished walk ends the back-off, so the next failure starts counting from nothing.
            state->retries.erase(VPath(walked_path).str());
            for (auto& destination : state->backup.destinations) {
                // The live settings are searched, not the walker's snapshot: a destination removed
                // during the walk gets no finish time and causes no save.
                if (VPath(destination.path) == VPath(walked_path)) {
                    destination.last_finish_time = now;
                    finished_any = true;
                }
            }
        }
    }
    // Done after the block above has released the table lock: save_running_status takes it too,
    // and a shared_mutex must not be locked twice by one thread.
    if (finished_any) {
        auto saved = save_running_status();
        if (!saved) TV_ERROR(kTarget, "save backup config failed: {}", saved.error().display());
    }
}

// What this backup copied to a destination whose source file is gone
// (deleted or renamed while nothing watched) goes under the delete rule.
// Only its own copies: other files of the destination folders stay, and so
// does a copy whose source cannot be looked up for another reason.
// What the walk saw of the source: its files, and the folders holding a
// locked encrypted folder, whose files show under another name then.
struct SourceView {
    std::set<std::string> files;
    std::set<std::string> with_locked_folder;
};

// Whether the folder that should hold `path` shows a locked encrypted
// folder: its files may be there, under the name it has while locked.
bool maybe_locked_away(const SourceView& view, const VPath& source, VPath path) {
    // Climbs from the parent up to and including the source: for /s/a/f with source /s it tests
    // /s/a, then /s. A locked folder higher up thus also protects files deeper down.
    while (path.starts_with(source) && path != source) {
        path = path.parent();
        if (view.with_locked_folder.contains(path.str())) return true;
    }
    return false;
}

Task<void> remove_vanished_copies(const Backup& backup, const std::vector<std::string>& destinations,
                                  const SourceView& seen) {
    // Under any other completion rule the copies stay, whatever has become of their source files.
    if (backup.file_completion_rule != FileCompletionRule::None) co_return;
    auto fs = get_file_system();
    const VPath source(backup.source);
    for (const auto& destination : destinations) {
        const VPath root(destination);
        for (const auto& copied : copied_below(backup.source, destination)) {
            const VPath copied_path(copied);
            const auto& parts = copied_path.components();
            VPath from = source;
            // Maps a copy back to its source by replacing the destination's components: with
            // source /s and destination /d, the copy /d/a/f belongs to /s/a/f.
            for (std::size_t i = root.components().size(); i < parts.size(); ++i) from = from.join(parts[i]);
            if (seen.files.contains(from.str()) || maybe_locked_away(seen, source, from)) continue;
            // Not having been seen is not proof enough, since ignored folders are not listed and a
            // file may have appeared after its folder was read. Only a NotFound from the file
            // system lets the copy go.
            auto found = co_await vfs::find_by_path_default(*fs, from.str());
            if (found || found.error().kind() != ErrorKind::NotFound) continue;
            TV_INFO(kTarget, "backup: source of {} is gone, the delete rule applies", copied);
            auto done = co_await apply_delete_rule(backup, copied);
            if (!done) {
                // A delete that fails is kept as a pending change, which the replay at the start
                // of a later full walk can take up.
                keep_pending_change(backup.source, PendingChange{PendingChange::Kind::Delete, copied, {}},
                                    fmt::format("delete {} failed: {}", copied, done.error().display()));
            }
        }
    }
}

}  // namespace

// The caller has to put the record into the table. It should hold the table lock from before this
// call until that is done: run_walker needs the lock too, so even a very short walk then finds its
// record when it ends.
WalkerRecord start_walker(const Backup& backup, std::string path, std::vector<std::string> destinations) {
    const std::string id = new_uuid_text();
    WalkerRecord record;
    record.id = id;
    // Copied here, because the next statement moves the list into the task.
    record.destinations = destinations;
    record.task = spawn_task(backup_runtime(), run_walker(backup, std::move(path), std::move(destinations), id));
    record.started_at = filetime_now();
    return record;
}

// One walker serves the destinations together, so the source is listed once and the result holds a
// single record.
std::vector<WalkerRecord> walk_through_all(const Backup& backup, std::string path) {
    TV_INFO(kTarget, "walk_through_all: {} to all dests", path);
    std::vector<std::string> destinations;
    for (const auto& destination : backup.destinations) destinations.push_back(destination.path);
    std::vector<WalkerRecord> out;
    out.push_back(start_walker(backup, std::move(path), std::move(destinations)));
    return out;
}

// Returns an error when the path lies outside the source or the top folder cannot be listed. A
// subfolder or file that fails does not change the result, so run_walker still counts such a walk
// as finished.
Task<VoidResult> walk_through(const Backup& backup, std::string path, std::vector<std::string> destinations) {
    const VPath source(backup.source);
    const VPath walk(path);
    // The destination paths below are built by skipping as many components as the source has,
    // which gives sense only for a path under it.
    if (!walk.starts_with(source)) {
        std::string text = path + " relative path not found";
        record_backup_error(backup.source, text);
        co_return fail(ErrorKind::NotFound, std::move(text));
    }
    if (should_ignore(backup.filename_rules, path, true, 0)) {
        TV_DEBUG(kTarget, "walk_through: {} ignored", path);
        co_return VoidResult{};
    }
    auto fs = get_file_system();
    const auto& walk_parts = walk.components();
    std::vector<std::string> roots;
    for (const auto& destination : destinations) {
        // For source /s, walk /s/a and destination /d the root is /d/a, the place that matches the
        // walked folder.
        roots.push_back(joined(destination, walk_parts, source.components().size()));
    }
    for (const auto& root : roots) {
        // A root that cannot be made is logged and the walk goes on, so one bad destination does
        // not keep the others from being served.
        auto made = co_await create_dir_by_path(*fs, root, new_process_info(kWalkerProcess));
        if (!made) {
            TV_ERROR(kTarget, "backup walk_through: create dest parent path {} failed: {}", root,
                     made.error().display());
        }
    }
    // Replaying and removing concern the whole source, so a walk of a subfolder does neither.
    const bool full_walk = walk == source;
    auto top = co_await vfs::find_by_path_default(*fs, path);
    if (top && vfs::holds_data_folder(**top)) note_data_folder_left_out(backup.source);
    // Deletes and renames these destinations missed come first: the walk
    // then finds them as the source is.
    if (full_walk) co_await replay_pending_changes(backup, destinations);
    with_backup(path, [](BackupState& state) {
        ++state.counters[FoldersFound];
        ++state.counters[FoldersWalked];
    });
    // Every source file the walk listed; a folder that could not be listed
    // leaves the walk without a complete view of the source.
    SourceView seen;
    bool complete = true;
    // Folders are taken from the front and their subfolders added at the back, so upper levels are
    // copied before deeper ones and depth costs no recursion.
    std::deque<std::string> folders{walk.str()};
    while (!folders.empty()) {
        const std::string folder = std::move(folders.front());
        folders.pop_front();
        const VPath folder_path(folder);
        // Folder names come from listings; one outside the walked folder would give wrong target
        // paths, as those are cut by component count.
        if (!folder_path.starts_with(walk)) {
            TV_ERROR(kTarget, "relative path not found: {}", folder);
            continue;
        }
        const auto& parts = folder_path.components();
        with_backup(path, [&](BackupState& state) { state.status = {BackupStatusKind::Running, folder}; });
        auto listed = co_await read_dir(*fs, new_process_info(kWalkerProcess), folder, false, true, false);
        if (!listed) {
            std::string text = fmt::format("walk_through get_subfiles {} failed: {}", folder, listed.error().display());
            TV_ERROR(kTarget, "{}", text);
            record_backup_error(path, text);
            // Without the top folder nothing can be walked, so this fails the whole walk; any
            // other folder only costs the complete view and with it the removal at the end.
            if (folder_path == walk) co_return fail(std::move(listed.error()));
            complete = false;
            continue;
        }
        // An empty folder has no file whose copy could bring it about, so it is created at each
        // root here.
        if (listed->empty()) {
            if (!should_ignore(backup.filename_rules, folder, true, 0)) {
                for (const auto& root : roots) {
                    (void)co_await create_dir_by_path(*fs, joined(root, parts, walk_parts.size()),
                                                      new_process_info(kWalkerProcess));
                }
            }
            continue;
        }
        std::vector<EntryPtr> children = std::move(*listed);
        // Newest first, for files and for the order in which subfolders are queued. Entries with
        // equal times keep the order of the listing.
        std::stable_sort(children.begin(), children.end(), [](const EntryPtr& a, const EntryPtr& b) {
            return a->get_attr().write_time > b->get_attr().write_time;
        });
        with_backup(path, [](BackupState& state) {
            ++state.counters[FoldersFound];
            ++state.counters[FoldersWalked];
        });
        std::vector<std::string> files;
        for (const EntryPtr& child : children) {
            const std::string child_path = utf8_lossy(child->get_path());
            // The holding folder is noted, not the locked child, because maybe_locked_away climbs
            // through the parents of a missing file.
            if (encryption_state(*child) == 1) seen.with_locked_folder.insert(folder_path.str());
            if (child->is_dir()) {
                // A folder left out here is not listed, so its files are missing from the seen set
                // although they exist; the lookup in remove_vanished_copies covers that.
                if (should_ignore(backup.filename_rules, child_path, true, 0)) {
                    TV_DEBUG(kTarget, "walk_through: {} ignored", child_path);
                } else {
                    folders.push_back(child_path);
                }
                continue;
            }
            files.push_back(child_path);
            // Stored in VPath's spelling, the one in which remove_vanished_copies asks for it.
            seen.files.insert(VPath(child_path).str());
            const std::uint64_t size = child->get_size();
            with_backup(path, [size](BackupState& state) {
                ++state.counters[FilesFound];
                state.counters[BytesFound] += size;
            });
        }
        std::vector<std::string> targets;
        // With root /d/a for the walk of /s/a, files in /s/a/b go to /d/a/b.
        for (const auto& root : roots) targets.push_back(joined(root, parts, walk_parts.size()));
        // Files are handled one at a time, and a failed one does not stop those after it.
        for (const auto& file : files) {
            (void)co_await backup_to(file, targets, backup, true, true);
        }
    }
    // Comes last and needs the complete view, as files in a folder that could not be listed would
    // look as if they were gone.
    if (full_walk && complete) co_await remove_vanished_copies(backup, destinations, seen);
    co_return VoidResult{};
}

}  // namespace cloudapi::jobs::backup
