#include "vfs/fs/rename.hpp"

#include <optional>
#include <utility>

#include "vfs/change_events.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/data_folder_reach.hpp"
#include "vfs/entry/path_length.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/close_delete.hpp"
#include "vfs/entry/locked_folders.hpp"
#include "vfs/entry/move.hpp"
#include "vfs/entry/name_rule.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/entry/rename.hpp"
#include "vfs/entry/replaced_object.hpp"
#include "vfs/entry/stored_alike.hpp"
#include "cache/file_properties.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/fs/delete.hpp"
#include "vfs/fs/name_locks.hpp"
#include "vfs/fs/process_log.hpp"
#include "vfs/fs/set_aside_records.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/local_tmp_file.hpp"
#include "kit/async_mutex.hpp"
#include "kit/logging/logging.hpp"
#include "kit/run_to_end.hpp"
#include "vfs/entry/open_followers.hpp"
#include "jobs/system_tasks.hpp"
#include "vfs/upload_queue.hpp"
#include "kit/text_forms.hpp"
#include "kit/utf8.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"
#include "vfs/fs/log_target.hpp"

namespace cloudapi::vfs::fs {

using cache::file_properties;
using jobs::ReplacedEntry;
using jobs::add_walkthrough_folder_task;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;
using kit::run_to_end;
using kit::utf8_lossy;
using entry::check_path_length;
using entry::Entry;
using entry::EntryPtr;
using entry::FlagCell;
using entry::encryption_state;
using provider::NameTaken;
using entry::new_uuid_text;
using entry::refuse_inside_locked_folder;
using entry::move_into_folder;
using entry::rename_api;
using entry::stored_alike;

namespace {


// A name no listing holds: an entry that a rename replaces waits under it
// until the rename has succeeded.
std::string aside_name() { return ".tv-replaced-" + new_uuid_text(); }

// Sets the entry at `path` aside under a hidden name, recorded first so
// that a crash before the change settles it leaves it to the next start
// rather than in the listing for good; the record goes again when the
// set-aside fails. The caller holds the name. Its hidden path.
Task<Result<std::string>> set_aside_recorded(VirtualFileSystem& fs, const ProcessInfo& process,
                                             const std::string& path, bool notify_drives) {
    const VPath target(path);
    const std::string folder = target.parent().str();
    const std::string hidden = aside_name();
    SetAsideRecord record{folder, hidden, std::string(target.file_name())};
    auto recorded = co_await record_set_aside(std::move(record));
    if (!recorded) co_return std::unexpected(recorded.error());
    auto set_aside =
        co_await rename_by_path_held(fs, process, path, target.parent().join(hidden).str(), notify_drives);
    if (!set_aside) {
        co_await forget_set_aside(folder, hidden);
        co_return std::unexpected(set_aside.error());
    }
    co_return *set_aside;
}

enum class Placed { InPlace, ByFolderCopy };

// The tree's part of a replace that the storage did in one step, before
// the entry takes the name: the replaced entry goes on under a name no
// listing holds (its cached record, its path's key and its waiting upload
// with it), and the entry answers at the name at once, so that a reader
// never finds the name absent. Its hidden path.
Task<std::string> retire_replaced(VirtualFileSystem& fs, const Entry& target,
                                  const EntryPtr& replacing, const std::string& replacing_path) {
    const std::string path = target.get_path();
    const std::string original = target.get_original_name();
    const VPath hidden = VPath(path).parent().join(aside_name());
    // What was read of its stored content is kept under the name, which
    // the entry takes now.
    entry::remove_downloader(target);
    Entry retired = target;
    retired.set_name(std::string(hidden.file_name()));
    rename_keys_with_path_prefix(fs, path, hidden.str());
    if (fs.entries_by_path.find(VPath(replacing_path))) fs.entries_by_path.insert(VPath(path), replacing);
    upload_queue().on_renamed(path, hidden.str());
    const auto storage = target.get_api();
    if (caches_listings(*storage)) {
        co_await fs.dir_cache.rename_entry(VPath(path), hidden, original, target.get_qualified_id(),
                                           storage->api_name(), storage->api_user(), target.is_dir(),
                                           is_search_result(target));
    }
    co_return hidden.str();
}

// After the entry took the name: the replaced entry's waiting upload is
// cancelled (its content was replaced on purpose) and its record goes. It
// names no stored object any more (the storage replaced its old version,
// or the entry took it over), and it has left the tree: an upload of it
// that ends all the same deletes neither the name's object nor puts itself
// in place (on_upload_completed). It is marked so once the cancel has let
// go of its local copy, which the cancel keeps for the open handles of an
// unlinked file, and the entry that took the name may have its id. An
// upload of it that had landed goes.
Task<void> drop_retired(VirtualFileSystem& fs, const Entry& target, const std::string& hidden) {
    Entry dropped = target;
    (void)dropped.take_shadow_id();
    fs.entries_by_path.remove_below(VPath(hidden));
    co_await upload_queue().on_deleted(hidden);
    dropped.set_shared_flag(FlagCell::Unlinked, true);
    co_await entry::drop_landed_upload(target);
    const auto storage = target.get_api();
    if (caches_listings(*storage)) {
        co_await fs.dir_cache.remove_item(VPath(hidden).parent(), target.get_name(), target.is_dir(),
                                          is_search_result(target));
    }
}

// Whether a target may be replaced in the same step that brings the entry
// to its name (NameTaken::Replace): two files, or two folders (the target
// empty), of one storage. The storage replaces the target's object by the
// entry's where the entry has one; an entry whose content waits for its
// upload has none yet: it takes the target's object over, and its upload
// replaces it. The target leaves the tree, and its own waiting upload the
// queue, once that step is done. Linked entries and encrypted
// folders' views are set aside instead, as is a file replacing a folder or
// the other way round.
bool replaceable_in_one_step(const Entry& entry, const Entry& target) {
    if (entry.is_dir() != target.is_dir()) return false;
    if (entry.is_dir() && (entry.get_local_entry() || target.get_local_entry())) return false;
    if (entry.get_linked_entry() || target.get_linked_entry()) return false;
    if (entry.get_crypt_context() || target.get_crypt_context()) return false;
    return stored_alike(entry, target);
}

// Gives the entry its new name and folder. Inside one storage that is one
// step where the storage can (a rename, or a move under the new name; a
// storage that moves only under the entry's own name is given a rename and
// then a move); a taken name is replaced in that step for
// NameTaken::Replace, or refused for MustBeFree. For another account a
// background folder copy removes the source once everything arrived and
// settles `replaced` after that. `target` is the tree's entry that the
// change replaces: it leaves the tree once the storage step succeeded.
Task<Result<Placed>> move_into_place(VirtualFileSystem& fs, const ProcessInfo& process,
                                     const EntryPtr& entry, const std::string& new_path,
                                     const std::string& new_name,
                                     const std::string& new_parent, bool same_folder,
                                     const std::optional<ReplacedEntry>& replaced,
                                     const EntryPtr& target, NameTaken taken,
                                     bool notify_drives) {
    const std::string old_path = entry->get_path();
    // An upload of the replaced file that is ending waits until the change
    // is done, or is done before it: it never deletes the old version by a
    // shadow id that names the entry's object once the storage step is made.
    kit::AsyncMutex::Guard target_hold;
    if (target) target_hold = co_await target->operation_lock().lock();
    // What the replaced file has at its storage, taken before the change
    // marks it unlinked: its last close may then drop its local copy while
    // the change runs, and a file with nothing stored would look stored.
    std::optional<entry::StoredObject> replaced_object;
    if (target && target->is_file()) replaced_object = entry::stored_object_of(*target);
    // The replaced file's descriptors keep reading and writing their own
    // file: measured now, while its path still names it.
    std::vector<EntryPtr> replaced_open;
    std::uint64_t replaced_size = 0;
    bool kept_for_handles = false;
    if (target && target->is_file()) {
        replaced_open = entry::open_entries_of(*target);
        if (!replaced_open.empty()) replaced_size = target->get_size();
        // The step takes its object from the storage: the handles' content
        // is kept here before.
        auto kept = co_await entry::keep_stored_content_for_handles(*target);
        if (!kept) co_return std::unexpected(kept.error());
        kept_for_handles = *kept;
    }
    if (same_folder) {
        auto renamed = co_await rename_api(*entry, new_name, notify_drives, taken);
        if (!renamed) co_return std::unexpected(renamed.error());
    } else {
        auto folder = co_await create_dir(fs, process, new_parent, true);
        if (!folder) co_return std::unexpected(folder.error());
        if (!stored_alike(*entry, **folder)) {
            if (taken == NameTaken::Replace) {
                co_return fail(ErrorKind::Unsupported, "replacing move to another account");
            }
            auto renamed = co_await rename_api(*entry, new_name, notify_drives, taken);
            if (!renamed) co_return std::unexpected(renamed.error());
            auto task = add_walkthrough_folder_task(true, entry->get_path(), entry->get_size(),
                                                    entry->is_dir(), new_parent, 0, replaced);
            if (!task) co_return std::unexpected(task.error());
            co_return Placed::ByFolderCopy;
        }
        const std::string name = entry::renamed_form(*(*folder)->get_api(), new_name);
        auto moved = co_await move_into_folder(*entry, **folder, name, taken);
        if (!moved && moved.error().kind() == ErrorKind::Unsupported &&
            taken == NameTaken::MustBeFree && name != entry->get_name()) {
            auto renamed = co_await rename_api(*entry, new_name, notify_drives, taken);
            if (!renamed) co_return std::unexpected(renamed.error());
            moved = co_await move_into_folder(*entry, **folder, entry->get_name(), taken);
        }
        if (!moved) co_return std::unexpected(moved.error());
        if (name != entry->get_name()) {
            // Content that waits for its upload has nothing at the storage
            // yet: its rename is the entry's own, and its id follows it.
            const auto local = entry->get_local_entry();
            if (local && !local->has_shadow()) {
                auto renamed = co_await rename_api(*entry, name, notify_drives, NameTaken::Replace);
                if (!renamed) co_return std::unexpected(renamed.error());
            } else {
                entry::remove_downloader(*entry);
                Entry named = *entry;
                named.set_name(name);
            }
        }
    }
    if (target && target->is_file()) {
        entry::forget_overwritten_upload(*target, entry->get_id());
        if (!replaced_object) replaced_object = entry::take_landed_upload(*target, *entry);
    }
    entry::keep_replaced_open(replaced_open, replaced_size);
    std::string retired;
    if (target) {
        retired = co_await retire_replaced(fs, *target, entry, old_path);
        // Before the queue renames its upload, which then records it.
        if (replaced_object) co_await entry::take_over_replaced_object(*entry, *replaced_object);
    }
    co_await rename_path_in_queue(fs, entry, old_path, new_path, notify_drives, target != nullptr);
    if (target) co_await drop_retired(fs, *target, retired);
    entry::forget_replaced_id(replaced_open);
    // The copy made above for the replaced file's handles is nobody's when
    // the last of them closed before they were marked as the left file's:
    // that close found the file still in the tree and kept the copy.
    if (kept_for_handles && !entry::opened_on_left_file(*target)) co_await entry::discard_local_copy(*target);
    co_return Placed::InPlace;
}

// After the rename: the set-aside entry goes once the entry is in its
// place, gets its name back when the rename failed, and is left to the
// folder copy that does a move to another account. Failures are logged.
// The caller holds the names' locks.
Task<void> settle_replaced(VirtualFileSystem& fs, const ProcessInfo& process,
                           const ReplacedEntry& replaced, const std::string& new_path,
                           const Result<Placed>& placed, bool notify_drives) {
    if (placed && *placed == Placed::ByFolderCopy) co_return;
    const VPath aside(replaced.aside_path);
    if (placed) {
        auto removed =
            co_await remove_path(fs, process, replaced.aside_path, false, notify_drives, false);
        if (!removed) {
            TV_ERROR(kLogTarget, "rename: replaced entry {} not deleted: {}",
                     debug_quoted(replaced.aside_path), removed.error().display());
            co_return;
        }
        co_await forget_set_aside(aside.parent().str(), std::string(aside.file_name()));
        co_return;
    }
    auto restored =
        co_await rename_by_path_held(fs, process, replaced.aside_path, new_path, notify_drives);
    if (!restored) {
        TV_ERROR(kLogTarget, "rename: {} not put back as {}: {}", debug_quoted(replaced.aside_path),
                 debug_quoted(new_path), restored.error().display());
        co_return;
    }
    co_await forget_set_aside(aside.parent().str(), std::string(aside.file_name()));
}

// What rename_path refuses before any look-up; the stored form of new_path.
struct RenamePlan {
    std::string new_path;
    std::string new_name;
    std::string new_parent;
    bool same_folder = false;
    bool unchanged = false;
    AtTarget at_target = AtTarget::Replace;
};

Result<RenamePlan> plan_rename(const Entry& entry, const std::string& wanted, AtTarget at_target) {
    if (encryption_state(entry) == 1) {
        return fail(ErrorKind::PermissionDenied,
                    "rename " + entry.get_name() + " failed, file is encrypted but not unlocked");
    }
    RenamePlan plan;
    plan.at_target = at_target;
    plan.new_path = VPath(wanted).str();
    const std::string old_path = entry.get_path();
    const VPath from(old_path);
    const VPath to(plan.new_path);
    if (from == to) {
        plan.unchanged = true;
        return plan;
    }
    auto old_parent = get_parent_path(old_path);
    if (!old_parent) {
        return fail(ErrorKind::NotFound,
                    "rename " + debug_quoted(old_path) + " error: old parent path not found");
    }
    auto new_parent = get_parent_path(plan.new_path);
    if (!new_parent) {
        return fail(ErrorKind::NotFound,
                    "rename " + debug_quoted(plan.new_path) + " error: new parent path not found");
    }
    if (to.is_root() || to.file_name() == "..") {
        return fail(ErrorKind::NotFound, "file_name not found");
    }
    plan.new_name = utf8_lossy(to.file_name());
    if (to.starts_with(from)) {
        return fail(ErrorKind::InvalidInput, "rename " + debug_quoted(old_path) + " error: " +
                                                 debug_quoted(plan.new_path) + " lies inside it");
    }
    plan.same_folder = VPath(*old_parent) == VPath(*new_parent);
    plan.new_parent = std::move(*new_parent);
    return plan;
}

// The rename with its names' locks held by the caller.
Task<VoidResult> rename_held(VirtualFileSystem& fs, ProcessInfo process, EntryPtr entry,
                             RenamePlan plan, bool notify_drives) {
    auto folder = plan.same_folder ? entry->get_parent() : std::nullopt;
    if (!folder) {
        auto found = co_await find_by_path_default(fs, plan.new_parent);
        if (!found) {
            // A folder that is not there answers with its listing's error.
            auto listed = co_await get_subfiles(fs, std::nullopt, plan.new_parent, false, true, true);
            co_return std::unexpected(listed ? found.error() : listed.error());
        }
        folder = **found;
    }
    auto siblings = co_await children_meeting_name(fs, std::make_shared<Entry>(*folder), plan.new_name, false,
                                                   true, true, entry.get());
    if (!siblings) co_return std::unexpected(siblings.error());
    auto named = entry::target_for_name(*folder->get_api(), *siblings, plan.new_name, entry.get());
    if (!named) co_return std::unexpected(std::move(named.error()));
    // A file stored earlier under the Windows-compatible form of the name:
    // a file goes under the name as written and the old one goes after it;
    // a folder replaces it under that form.
    EntryPtr superseded;
    if (named->mapped_form && named->existing->is_file() && entry->is_file()) {
        superseded = std::move(named->existing);
    } else if (named->mapped_form) {
        plan.new_name = named->name;
        plan.new_path = VPath(plan.new_parent).join(plan.new_name).str();
    }
    const std::string& new_path = plan.new_path;
    const std::string& new_name = plan.new_name;
    const std::string& new_parent = plan.new_parent;
    auto reach = co_await refuse_data_folder_rename(fs, *entry, new_parent, new_name, plan.same_folder);
    if (!reach) co_return std::unexpected(reach.error());
    if (auto open = co_await entry::refuse_inside_locked_folder(*folder, new_name); !open) {
        co_return std::unexpected(open.error());
    }
    if (auto fits = check_path_length(*folder, new_name); !fits) co_return std::unexpected(fits.error());
    EntryPtr target = std::move(named->existing);

    if (target && plan.at_target == AtTarget::Refuse) {
        co_return fail(ErrorKind::AlreadyExists, "rename " + new_name + " failed, file name exists");
    }
    bool target_empty = true;
    if (target && target->is_dir()) {
        auto inside = co_await get_subfiles(fs, std::nullopt, new_path, false, true, false);
        if (!inside) co_return std::unexpected(inside.error());
        target_empty = inside->empty();
        if (!target_empty && plan.at_target == AtTarget::Replace) {
            co_return fail(ErrorKind::DirectoryNotEmpty,
                           "rename error: " + debug_quoted(new_name) + " already exists in " +
                               debug_quoted(new_parent));
        }
    }

    bool replaces_in_one_step = target && target_empty && replaceable_in_one_step(*entry, *target);
    if (replaces_in_one_step) {
        auto placed = co_await move_into_place(fs, process, entry, new_path, new_name, new_parent,
                                               plan.same_folder, std::nullopt, target,
                                               NameTaken::Replace, notify_drives);
        if (placed) co_return VoidResult{};
        if (placed.error().kind() != ErrorKind::Unsupported) co_return std::unexpected(placed.error());
        replaces_in_one_step = false;
        // A storage that cannot replace in one step does not move under a
        // new name in one step either: its rename happens in the current
        // folder, so a name taken there refuses before the target is set
        // aside.
        if (!plan.same_folder && new_name != entry->get_name()) {
            auto current = co_await get_subfiles(fs, std::nullopt, *get_parent_path(entry->get_path()),
                                                 false, false, notify_drives);
            if (!current) co_return std::unexpected(current.error());
            for (const auto& sibling : *current) {
                if (sibling->get_name() == new_name) {
                    co_return fail(ErrorKind::AlreadyExists, "rename " + new_name + " failed, file name exists");
                }
            }
        }
    }

    std::optional<ReplacedEntry> replaced;
    if (target) {
        auto set_aside = co_await set_aside_recorded(fs, process, new_path, notify_drives);
        if (!set_aside) co_return std::unexpected(set_aside.error());
        replaced = ReplacedEntry{*set_aside, new_name};
    }

    auto placed = co_await move_into_place(fs, process, entry, new_path, new_name, new_parent,
                                           plan.same_folder, replaced, nullptr,
                                           NameTaken::MustBeFree, notify_drives);
    if (replaced) co_await settle_replaced(fs, process, *replaced, new_path, placed, notify_drives);
    if (!placed) co_return std::unexpected(placed.error());
    if (superseded) {
        auto removed = co_await remove_path(fs, process, superseded->get_path(), false, notify_drives, false);
        if (!removed) co_return std::unexpected(removed.error());
    }
    co_return VoidResult{};
}

// The whole rename as one change: the names' locks, then the steps.
Task<VoidResult> rename_change(VirtualFileSystem& fs, ProcessInfo process, EntryPtr entry,
                               RenamePlan plan, bool notify_drives) {
    std::vector<std::string> names{entry->get_path(), plan.new_path};
    const NameHold hold = co_await hold_names(std::move(names));
    co_return co_await rename_held(fs, std::move(process), std::move(entry), std::move(plan),
                                   notify_drives);
}

}  // namespace

Task<VoidResult> rename_path(VirtualFileSystem& fs, ProcessInfo process, EntryPtr entry,
                             std::string new_path, bool notify_drives, AtTarget at_target) {
    log_operation_by_process(fs, "rename", process, {entry->get_path()}, new_path, false);
    auto plan = plan_rename(*entry, new_path, at_target);
    if (!plan) co_return std::unexpected(plan.error());
    if (plan->unchanged) co_return VoidResult{};
    auto change = rename_change(fs, std::move(process), std::move(entry), std::move(*plan),
                                notify_drives);
    co_return co_await run_to_end(std::move(change));
}

Task<Result<std::string>> rename_by_path_held(VirtualFileSystem& fs, ProcessInfo process,
                                              std::string old_path, std::string new_path,
                                              bool notify_drives, AtTarget at_target) {
    auto found = co_await find_by_path_default(fs, old_path);
    if (!found) {
        upload_queue().on_renamed(old_path, new_path);
        co_return std::unexpected(found.error());
    }
    EntryPtr entry = std::move(*found);
    log_operation_by_process(fs, "rename", process, {old_path}, new_path, false);
    auto plan = plan_rename(*entry, new_path, at_target);
    if (!plan) co_return std::unexpected(plan.error());
    if (!plan->unchanged) {
        auto renamed = co_await rename_held(fs, std::move(process), entry, std::move(*plan),
                                            notify_drives);
        if (!renamed) co_return std::unexpected(renamed.error());
    }
    co_return entry->get_path();
}

Task<Result<std::string>> rename_by_path(VirtualFileSystem& fs, ProcessInfo process,
                                         std::string old_path, std::string new_path,
                                         bool notify_drives, AtTarget at_target) {
    auto found = co_await find_by_path_default(fs, old_path);
    if (!found) {
        upload_queue().on_renamed(old_path, new_path);
        co_return std::unexpected(found.error());
    }
    EntryPtr entry = std::move(*found);
    log_operation_by_process(fs, "rename", process, {old_path}, new_path, false);
    auto plan = plan_rename(*entry, new_path, at_target);
    if (!plan) co_return std::unexpected(plan.error());
    if (plan->unchanged) co_return entry->get_path();
    auto change = rename_change(fs, std::move(process), entry, std::move(*plan), notify_drives);
    auto renamed = co_await run_to_end(std::move(change));
    if (!renamed) co_return std::unexpected(renamed.error());
    co_return entry->get_path();
}

namespace {

Task<VoidResult> replace_held(VirtualFileSystem& fs, ProcessInfo process, std::string path,
                              std::function<Task<VoidResult>()> make, bool notify_drives) {
    std::vector<std::string> names{path};
    const NameHold hold = co_await hold_names(std::move(names));
    auto set_aside = co_await set_aside_recorded(fs, process, path, notify_drives);
    if (!set_aside) co_return std::unexpected(set_aside.error());
    const ReplacedEntry replaced{*set_aside, std::string(VPath(path).file_name())};
    auto made = co_await make();
    const Result<Placed> placed =
        made ? Result<Placed>(Placed::InPlace) : Result<Placed>(std::unexpected(made.error()));
    co_await settle_replaced(fs, process, replaced, path, placed, notify_drives);
    co_return made;
}

}  // namespace

Task<VoidResult> replace_through_set_aside(VirtualFileSystem& fs, ProcessInfo process,
                                           std::string path,
                                           std::function<Task<VoidResult>()> make,
                                           bool notify_drives) {
    auto change = replace_held(fs, std::move(process), std::move(path), std::move(make), notify_drives);
    co_return co_await run_to_end(std::move(change));
}

Task<void> rename_path_in_queue(VirtualFileSystem& fs, EntryPtr entry, std::string old_path,
                                std::string new_path, bool notify_drives, bool replaced) {
    const VPath from(old_path);
    const VPath to(new_path);
    rename_keys_with_path_prefix(fs, old_path, new_path);
    const auto storage = entry->get_api();
    if (caches_listings(*storage)) {
        co_await fs.dir_cache.rename_entry(
            from, to, entry->get_original_name(), entry->get_qualified_id(), storage->api_name(),
            storage->api_user(), entry->is_dir(), is_search_result(*entry));
    }
    upload_queue().on_renamed(old_path, new_path);
    ChangeEvent renamed = replaced ? ChangeEvent::renamed_over(old_path, new_path, entry->is_dir())
                                   : ChangeEvent::renamed(old_path, new_path, entry->is_dir());
    co_await announce_change(fs, std::move(renamed), notify_drives);
    if (entry->get_crypt_context()) {
        if (!from.is_root() && !to.is_root()) {
            (void)co_await fs.dir_cache.expire_item(from.parent());
            if (to.parent() != from.parent()) (void)co_await fs.dir_cache.expire_item(to.parent());
        }
    } else {
        co_await file_properties().move_file_property(from, to);
    }
}

void rename_keys_with_path_prefix(VirtualFileSystem& fs, std::string_view old_path,
                                  std::string_view new_path) {
    fs.entries_by_path.move_below(VPath(old_path), VPath(new_path));
}

}  // namespace cloudapi::vfs::fs
