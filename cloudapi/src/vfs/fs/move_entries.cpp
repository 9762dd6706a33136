/*
 * Moves entries of one folder into another while holding the locks of the sources and of their
 * target names. move_entries starts the change, move_change takes the locks and move_held does the
 * steps: refusals first, then name conflicts by policy, then the move itself. Entries with a local
 * entry are renamed one by one, those of another account are copied, and the rest go to the
 * storage in a single call. Under the Replace policy the destination's clashing entries wait under
 * temporary names until settle_set_aside deletes them or puts them back.
 */
#include "vfs/fs/move_entries.hpp"

#include <map>
#include <utility>

#include "vfs/change_events.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/data_folder_reach.hpp"
#include "vfs/entry/path_length.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/entry/open_followers.hpp"
#include "vfs/entry/locked_folders.hpp"
#include "vfs/entry/stored_alike.hpp"
#include "vfs/fs/copy.hpp"
#include "vfs/fs/delete.hpp"
#include "vfs/fs/file_handles.hpp"
#include "vfs/fs/process_log.hpp"
#include "vfs/fs/name_locks.hpp"
#include "vfs/fs/rename.hpp"
#include "vfs/fs/set_aside_records.hpp"
#include "vfs/fs_listing.hpp"
#include "kit/logging/logging.hpp"
#include "kit/run_to_end.hpp"
#include "vfs/upload_queue.hpp"
#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"
#include "vfs/fs/log_target.hpp"

namespace cloudapi::vfs::fs {

using cache::dir_cache::MoveItem;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;
using kit::run_to_end;
using entry::check_path_length;
using entry::Entry;
using entry::EntryPtr;
using entry::new_uuid_text;
using entry::remove_downloader;
using entry::refuse_inside_locked_folder;
using entry::stored_alike;

namespace {

// Joins the quoted items with ", " inside square brackets for error texts; an empty range gives
// "[]".
template <class Range>
std::string quoted_list(const Range& items) {
    std::string text = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) text += ", ";
        text += debug_quoted(item);
        first = false;
    }
    return text + "]";
}


std::string move_error(std::string text) { return "move_entries error: " + std::move(text); }

// A destination entry that a replacing move set aside under a temporary
// name: deleted once its replacement has arrived, put back otherwise.
struct SetAside {
    // The entry's original name, which it gets back if its replacement never arrives.
    std::string name;
    // Full path of the entry while it waits, which is the destination joined with `hidden`;
    // deleting and restoring both start from it.
    std::string path;
    // The temporary final name alone. Together with the destination it is what forget_set_aside
    // takes to drop the entry's record.
    std::string hidden;
};

// A name no listing holds: the destination's entry waits under it.
std::string moved_aside_name() { return ".tv-replaced-" + new_uuid_text(); }

// Ends a replacing move. After success the set-aside entries are deleted.
// After a failure the destination is listed afresh: an entry whose name
// the moved source now bears is deleted, every other one gets its name
// back, so that a failed move never costs the destination's entry.
// Failures are logged; the last one is returned.
Task<VoidResult> settle_set_aside(VirtualFileSystem& fs, const ProcessInfo& process,
                                  const std::string& destination, std::vector<SetAside> set_aside,
                                  bool moved, bool notify_drives) {
    if (set_aside.empty()) co_return VoidResult{};
    std::map<std::string, bool> present;
    // Only a failed move needs the listing: after success every replacement has arrived, so all
    // the set-aside entries can go without a look.
    if (!moved) {
        auto listed = co_await get_subfiles(fs, std::nullopt, destination, true, true, notify_drives);
        // Without a listing nobody can tell which replacements arrived, so nothing is deleted or
        // renamed. The entries keep their temporary names and their records stay.
        if (!listed) {
            TV_ERROR(kLogTarget, "move_entries: {} kept set-aside entries, listing failed: {}",
                     debug_quoted(destination), listed.error().display());
            co_return std::unexpected(listed.error());
        }
        for (const auto& child : *listed) present[child->get_name()] = true;
    }
    VoidResult last;
    for (const auto& item : set_aside) {
        // Say a.txt and b.txt were set aside and only a.txt arrived before the move failed:
        // `present` holds a.txt, so the old a.txt is deleted, while b.txt falls through to the
        // rename below and gets its name back.
        if (moved || present.contains(item.name)) {
            auto removed = co_await remove_path(fs, process, item.path, false, notify_drives, false);
            if (!removed) {
                TV_ERROR(kLogTarget, "move_entries: replaced entry {} not deleted: {}",
                         debug_quoted(item.path), removed.error().display());
                last = removed;
                // Going on without forget_set_aside keeps the record of an entry that still sits
                // under its temporary name, and the remaining entries are still settled.
                continue;
            }
            co_await forget_set_aside(destination, item.hidden);
            continue;
        }
        auto restored = co_await rename_by_path_held(fs, process, item.path,
                                                     VPath(destination).join(item.name).str(),
                                                     notify_drives);
        if (!restored) {
            TV_ERROR(kLogTarget, "move_entries: {} not put back as {}: {}", debug_quoted(item.path),
                     debug_quoted(item.name), restored.error().display());
            last = std::unexpected(restored.error());
            continue;
        }
        // The record is dropped only once the entry bears its own name again; a failed rename
        // above skips this and leaves the record in place.
        co_await forget_set_aside(destination, item.hidden);
    }
    co_return last;
}

// Refusals that need no look-up: sources in one folder, a destination
// outside every source. The sources' common folder.
Result<std::string> check_sources(const std::vector<std::string>& sources,
                                  const std::string& destination) {
    // Set by the first source and compared with the parent of each one. The final dereference
    // relies on `sources` not being empty, which move_entries makes sure of before the change
    // starts.
    std::optional<std::string> parent0;
    for (const auto& source : sources) {
        auto parent = get_parent_path(source);
        if (!parent) {
            return fail(ErrorKind::NotFound,
                        move_error("parent not found for " + debug_quoted(source)));
        }
        if (!parent0) parent0 = *parent;
        if (VPath(*parent) != VPath(*parent0)) {
            return fail(ErrorKind::InvalidData,
                        move_error(quoted_list(sources) + " are not in the same parent"));
        }
    }
    const VPath dest(destination);
    for (const auto& source : sources) {
        // A destination equal to a source is refused here as well, since a path starts with
        // itself; a folder can't be moved into itself or into something below it.
        if (dest.starts_with(VPath(source))) {
            return fail(
                ErrorKind::InvalidInput,
                move_error(debug_quoted(destination) + " lies inside " + debug_quoted(source)));
        }
    }
    return *parent0;
}

}  // namespace

// Tries name(1), name(2) and so on until `taken` says no, with the number placed before the last
// extension: "report.txt" gives "report(1).txt" and "a.tar.gz" gives "a.tar(1).gz". A dot in first
// place starts no extension, so ".profile" gives ".profile(1)". The loop has no upper limit, so
// `taken` must turn down some candidate eventually.
std::string free_name(std::string_view name, const std::function<bool(const std::string&)>& taken) {
    const std::size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string_view::npos && dot != 0;
    const std::string_view stem = has_extension ? name.substr(0, dot) : name;
    const std::string_view extension = has_extension ? name.substr(dot + 1) : std::string_view();
    for (std::uint64_t n = 1;; ++n) {
        std::string candidate = std::string(stem) + "(" + std::to_string(n) + ")";
        if (!extension.empty()) candidate += "." + std::string(extension);
        if (!taken(candidate)) return candidate;
    }
}

namespace {

// The move with the locks of its names held (move_change).
Task<VoidResult> move_held(VirtualFileSystem& fs, ProcessInfo process,
                           std::vector<std::string> sources, std::string destination,
                           bool notify_drives, bool move_across_clouds,
                           std::optional<ConflictPolicy> conflict_policy) {
    auto common = check_sources(sources, destination);
    if (!common) co_return std::unexpected(common.error());
    const std::string source_folder = std::move(*common);

    // The first source decides the route for the whole move; the others are looked up one by one
    // further down, where any that are stored differently are picked out.
    auto first = co_await find_by_path_default(fs, sources.front());
    if (!first) co_return std::unexpected(first.error());
    const auto src_storage = (*first)->get_api();
    auto dest = co_await find_by_path_default(fs, destination);
    if (!dest) co_return std::unexpected(dest.error());
    // When the first source and the destination are not stored alike, the whole list goes to
    // copy_entries and none of the steps below run, including the conflict handling.
    if (!stored_alike(**first, **dest)) {
        co_return co_await copy_entries(fs, std::move(process), std::move(sources),
                                        std::move(destination), move_across_clouds, false);
    }
    if (!(*dest)->is_dir()) {
        co_return fail(ErrorKind::NotADirectory,
                       move_error(debug_quoted(destination) + " is not a directory"));
    }
    const EntryPtr dest_entry = std::move(*dest);
    // Asked for each name the move would bring in, before anything is renamed, so a refusal leaves
    // both folders as they were.
    for (const auto& source : sources) {
        const std::string name(VPath(source).file_name());
        auto open = co_await refuse_inside_locked_folder(*dest_entry, name);
        if (!open) co_return open;
    }
    auto reach = co_await refuse_data_folder_transfer(fs, sources, *dest_entry);
    if (!reach) co_return reach;
    // In the sources' own folder each source clashes with itself, so Replace would set the sources
    // aside as if they were the entries to be replaced.
    if (conflict_policy == ConflictPolicy::Replace && VPath(destination) == VPath(source_folder)) {
        co_return fail(ErrorKind::InvalidInput,
                       move_error("replacing in the sources' own folder " +
                                  debug_quoted(destination) + " would delete the sources"));
    }

    // Final name to source path. All sources share one parent, so a source listed twice collapses
    // into one entry here and is moved once.
    auto names = paths_by_file_name(sources);
    for (const auto& [name, path] : names) {
        if (auto fits = check_path_length(*dest_entry, name); !fits) co_return std::unexpected(fits.error());
    }
    auto children = co_await get_subfiles(fs, std::nullopt, destination, false, true, false);
    if (!children) co_return std::unexpected(children.error());
    std::map<std::string, std::string> existing;
    for (const auto& child : *children) existing[child->get_name()] = child->get_path();
    std::map<std::string, std::string> conflicts;
    for (const auto& [name, path] : existing) {
        // A conflict is a final name that both a source and the destination's listing hold; the
        // path kept with it is that of the destination's entry, not of the source.
        if (names.contains(name)) conflicts.emplace(name, path);
    }

    std::vector<SetAside> set_aside;
    if (!conflicts.empty()) {
        // Without a policy every clashing name is reported in one error, and nothing has been
        // changed yet.
        if (!conflict_policy) {
            std::vector<std::string> clashing;
            for (const auto& [name, path] : conflicts) clashing.push_back(name);
            co_return fail(ErrorKind::AlreadyExists,
                           move_error(quoted_list(clashing) + " already exists in " +
                                      debug_quoted(destination)));
        }
        switch (*conflict_policy) {
            case ConflictPolicy::Replace:
                // Set aside, not deleted: the entry returns if the move fails.
                // Each recorded first, so that a crash before the move
                // settles it leaves it to the next start.
                for (const auto& [name, path] : conflicts) {
                    const std::string hidden = moved_aside_name();
                    const std::string aside = VPath(destination).join(hidden).str();
                    SetAsideRecord record{destination, hidden, name};
                    auto recorded = co_await record_set_aside(std::move(record));
                    // Carries the outcome of both steps: an entry is renamed only if its record
                    // was written, and either failure ends up here.
                    VoidResult renamed = recorded;
                    if (recorded) {
                        auto moved_aside =
                            co_await rename_by_path_held(fs, process, path, aside, notify_drives);
                        if (!moved_aside) {
                            // The entry still has its own name, so a record saying it was set
                            // aside would be wrong.
                            co_await forget_set_aside(destination, hidden);
                            renamed = std::unexpected(moved_aside.error());
                        }
                    }
                    // Entries set aside in earlier rounds are put back before the error is
                    // returned. The one that failed is not among them, as it joins `set_aside`
                    // only after its rename.
                    if (!renamed) {
                        (void)co_await settle_set_aside(fs, process, destination,
                                                        std::move(set_aside), false, notify_drives);
                        co_return renamed;
                    }
                    set_aside.push_back(SetAside{name, aside, hidden});
                }
                break;
            case ConflictPolicy::Rename: {
                // A free name is free in the destination and in the sources'
                // own folder, so that the rename there replaces nothing.
                auto siblings =
                    co_await get_subfiles(fs, std::nullopt, source_folder, false, false, false);
                if (!siblings) co_return std::unexpected(siblings.error());
                // Names in the sources' folder, kept up to date as sources are renamed, so that
                // two conflicts can't be given the same free name.
                std::map<std::string, bool> taken_here;
                for (const auto& sibling : *siblings) taken_here[sibling->get_name()] = true;
                for (const auto& [name, path] : conflicts) {
                    // Copied out of the map because the entry is erased below, once the source has
                    // its new name.
                    const std::string source_path = names[name];
                    // With a.txt clashing and a(1).txt already in either folder or among the
                    // sources, the source becomes a(2).txt.
                    const std::string free = free_name(name, [&](const std::string& candidate) {
                        return existing.contains(candidate) || taken_here.contains(candidate) ||
                               names.contains(candidate);
                    });
                    const std::string renamed_path = VPath(source_folder).join(free).str();
                    // The source is renamed where it is and moved afterwards under the free name,
                    // so the steps below handle it like any source without a conflict.
                    auto renamed =
                        co_await rename_by_path_held(fs, process, source_path, renamed_path, false);
                    if (!renamed) co_return std::unexpected(renamed.error());
                    names.erase(name);
                    names.emplace(free, renamed_path);
                    taken_here[free] = true;
                }
                break;
            }
            case ConflictPolicy::Skip:
                // Skipped sources stay where they are. If every source is skipped, the batch ends
                // up empty and the move succeeds without moving anything.
                for (const auto& [name, path] : conflicts) names.erase(name);
                break;
        }
    }

    // One source's failure doesn't stop the others: the loop goes on and the last failure becomes
    // the result.
    VoidResult last_error;
    std::vector<EntryPtr> batch;
    // Sources of another account (children of the root belong to several)
    // are never sent to the destination's storage: they are copied over.
    std::vector<std::string> other_account;
    // Looked up by the paths in `names`, not in `sources`, as the Rename policy may have given a
    // source a new path and Skip may have dropped it.
    for (const auto& [name, source_path] : names) {
        auto found = co_await find_by_path_default(fs, source_path);
        if (!found) {
            last_error = std::unexpected(found.error());
            continue;
        }
        if (!stored_alike(**found, *dest_entry)) {
            other_account.push_back(source_path);
            continue;
        }
        remove_downloader(**found);
        // An entry with a local entry is moved by renaming it to its full path in the destination,
        // so it never joins the batch sent to the storage.
        if ((*found)->get_local_entry()) {
            auto moved = co_await rename_by_path_held(
                fs, process, source_path, VPath(destination).join(name).str(), notify_drives);
            if (!moved) last_error = std::unexpected(moved.error());
            continue;
        }
        batch.push_back(std::move(*found));
    }
    if (!other_account.empty()) {
        auto copied = co_await copy_entries(fs, process, std::move(other_account), destination,
                                            move_across_clouds, false);
        if (!copied) last_error = copied;
    }
    // With nothing left for the storage call, the renames and copies above were the whole move,
    // and only the set-aside entries remain to be settled.
    if (batch.empty()) {
        auto settled = co_await settle_set_aside(fs, process, destination, std::move(set_aside),
                                                 last_error.has_value(), notify_drives);
        // A VoidResult tests true when it holds no error, so the move's own failure comes before
        // one from settling, which is returned only if the move succeeded.
        co_return last_error ? settled : last_error;
    }

    std::vector<Entry> to_move;
    // Gathered before the storage call, one list for each batch entry at the same index, and
    // passed to follow_moved once the entry has its new parent.
    std::vector<std::vector<EntryPtr>> followers;
    for (const auto& entry : batch) {
        to_move.push_back(*entry);
        followers.push_back(entry::open_followers_of(*entry));
    }
    auto moved = co_await dest_entry->get_api()->move_entries(std::move(to_move), *dest_entry);
    // The storage's error is the result here, even if an earlier source left one in last_error or
    // settling fails too.
    if (!moved) {
        // Some entries may have moved before the storage failed: both
        // listings are read again rather than guessed.
        (void)co_await fs.dir_cache.expire_item(VPath(source_folder));
        (void)co_await fs.dir_cache.expire_item(VPath(destination));
        (void)co_await settle_set_aside(fs, process, destination, std::move(set_aside), false,
                                        notify_drives);
        co_return moved;
    }

    std::vector<MoveItem> items;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const EntryPtr& entry = batch[i];
        // Read before set_parent puts the entry under the destination; the renames and events
        // below need the path it had before.
        std::string old_path = entry->get_path();
        entry->set_parent(*dest_entry);
        entry::follow_moved(followers[i], *entry, *dest_entry);
        items.push_back(MoveItem{std::move(old_path), entry->get_qualified_id(), entry->is_dir(),
                                 entry->api_name(), entry->api_user()});
    }
    std::vector<ChangeEvent> events;
    for (const auto& item : items) {
        const VPath old_path(item.old_path);
        // The final name stays the same, so /a/x.txt moved into /b becomes /b/x.txt. Path-keyed
        // state and the upload queue are switched to the new path before the change is announced.
        const std::string new_path = VPath(destination).join(old_path.file_name()).str();
        rename_keys_with_path_prefix(fs, item.old_path, new_path);
        upload_queue().on_renamed(item.old_path, new_path);
        events.push_back(ChangeEvent::renamed(item.old_path, new_path, item.is_dir));
    }
    // Storage of the first source, which stands for the batch: for a local one the cached listings
    // are not updated here.
    if (!src_storage->is_local()) co_await fs.dir_cache.batch_move_entry(items, VPath(destination));
    co_await announce_changes(fs, std::move(events), notify_drives);
    // Runs after the batch has arrived. If an earlier source failed, `moved` is false, and the
    // fresh listing decides for each set-aside entry whether its replacement is there.
    auto settled = co_await settle_set_aside(fs, process, destination, std::move(set_aside),
                                             last_error.has_value(), notify_drives);
    co_return last_error ? settled : last_error;
}

// The whole move as one change: the locks of every source and of every
// name it brings into the destination, then the steps.
Task<VoidResult> move_change(VirtualFileSystem& fs, ProcessInfo process,
                             std::vector<std::string> sources, std::string destination,
                             bool notify_drives, bool move_across_clouds,
                             std::optional<ConflictPolicy> conflict_policy) {
    // For /a/x and /a/y moved into /b the locked names are /a/x, /a/y, /b/x and /b/y, all
    // requested in one call.
    std::vector<std::string> names = sources;
    for (const auto& source : sources) {
        names.push_back(VPath(destination).join(VPath(source).file_name()).str());
    }
    const NameHold hold = co_await hold_names(std::move(names));
    // Awaited here rather than handed back as a task, so that `hold` outlives the steps and the
    // locks are released only after the set-aside entries are settled.
    co_return co_await move_held(fs, std::move(process), std::move(sources), std::move(destination),
                                 notify_drives, move_across_clouds, conflict_policy);
}

}  // namespace

// Logs the request, even one with no sources, then treats an empty list as success; check_sources
// and the look-up of the first source depend on that early return. Everything else is built as one
// move_change task and awaited through run_to_end, so locking, moving and settling are handed over
// as a unit.
Task<VoidResult> move_entries(VirtualFileSystem& fs, ProcessInfo process,
                              std::vector<std::string> sources, std::string destination,
                              bool notify_drives, bool move_across_clouds,
                              std::optional<ConflictPolicy> conflict_policy) {
    log_operation_by_process(fs, "move", process, sources, destination, false);
    if (sources.empty()) co_return VoidResult{};
    auto change = move_change(fs, std::move(process), std::move(sources), std::move(destination),
                              notify_drives, move_across_clouds, conflict_policy);
    co_return co_await run_to_end(std::move(change));
}

}  // namespace cloudapi::vfs::fs
