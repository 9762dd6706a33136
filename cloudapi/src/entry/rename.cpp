/*
 * Carries out renames and moves, changing the storage or the account registry first and the entry
 * in memory only once that has succeeded. move_or_rename_entry resolves the old path, refuses
 * locked entries, clears the target, and calls rename_api for the name. Only when the parent
 * folders differ does it go on to the move. A plain rename and a move within one storage end in
 * rename_path_in_queue, while a move to another storage ends once its task is queued.
 */
#include "entry/rename.hpp"

#include <utility>

#include "api/api.hpp"
#include "cloud_api_registry.hpp"
#include "entry/attached.hpp"
#include "entry/names.hpp"
#include "fs_listing.hpp"
#include "fs/create.hpp"
#include "fs/delete.hpp"
#include "fs/process_log.hpp"
#include "fs/rename.hpp"
#include "virtual_file_system.hpp"
#include "local_tmp_file.hpp"
#include "system_tasks.hpp"
#include "transfer_queue.hpp"
#include "util/async_mutex.hpp"
#include "util/vpath.hpp"

namespace cloudapi {

namespace {

// Renames an account's folder in the registry and saves the registry.
Task<VoidResult> rename_account_folder(const Entry& entry, const std::string& name) {
    // The key only serves the error texts; the record is looked up by the two separate values.
    const std::string key = entry.api_name() + "/" + entry.api_user();
    const auto record = cloud_api_registry().find(entry.api_name(), entry.api_user());
    if (!record) co_return fail(ErrorKind::NotFound, "rename_api, " + key + " not found");
    const bool mark_for_upload = !record->storage->skip_account_sync();
    // The folder name is edited in place under its own lock, and a false result leaves it
    // untouched. Only the last component changes: "/a/old" renamed to "new" keeps the parent "/a"
    // and becomes "/a/new".
    const bool renamed = record->dir_name->with_write([&](std::string& dir_name) {
        auto parent = get_parent_path(dir_name);
        if (!parent) return false;
        dir_name = join_virtual_path(*parent, name);
        return true;
    });
    if (!renamed) co_return fail(ErrorKind::NotFound, "rename_api, " + key + " parent path not found");
    co_return co_await save_cloudapi_data(mark_for_upload);
}

// Renames the object behind the entry at its storage.
Task<VoidResult> rename_at_storage(const Entry& entry, const std::string& name) {
    // The local temporary file is asked first, so an entry that has one never reaches its
    // storage's rename_entry from here. A linked entry counts as renamed without any storage call.
    if (const auto local = entry.get_local_entry()) co_return co_await local->rename(name);
    if (entry.get_linked_entry()) co_return VoidResult{};
    const auto storage = entry.get_api();
    co_return co_await storage->rename_entry(entry, name);
}

// Moves the object behind the entry into `folder` at the same storage.
Task<VoidResult> move_at_storage(const Entry& entry, const Entry& folder) {
    // Takes its cases in the same order as rename_at_storage, so both steps of one operation act
    // on the same kind of object.
    if (const auto local = entry.get_local_entry()) co_return co_await local->move_to(folder);
    if (entry.get_linked_entry()) co_return VoidResult{};
    const auto storage = entry.get_api();
    co_return co_await storage->move_entry(entry, folder);
}

}  // namespace

Task<VoidResult> rename_api(const Entry& entry, std::string new_name, bool event_flag) {
    const std::string name(trim_trailing_whitespace(new_name));
    // The guard lives until the coroutine ends. The name is compared after the lock is obtained,
    // so a rename that had to wait sees the name the earlier one left.
    auto guard = co_await entry.operation_lock().lock();
    if (entry.get_name() == name) co_return VoidResult{};
    if (const auto parent = entry.get_parent()) {
        auto siblings = co_await get_subfiles(*get_file_system(), std::nullopt, parent->get_path(), false,
                                                false, event_flag);
        if (!siblings) co_return std::unexpected(siblings.error());
        for (const auto& sibling : *siblings) {
            // An unchanged name has already returned above, so a match here is taken as a
            // different child of the same parent.
            if (sibling->get_name() == name) {
                co_return fail(ErrorKind::AlreadyExists, "rename " + name + " failed, file name exists");
            }
        }
    }
    VoidResult renamed;
    // Entries with a qualify id are renamed in the account registry, and no storage is called for
    // them.
    if (entry.qualify_id()) {
        renamed = co_await rename_account_folder(entry, name);
    } else {
        renamed = co_await rename_at_storage(entry, name);
    }
    // Leaving here on failure keeps the old name and the downloader in place.
    if (!renamed) co_return renamed;
    // The downloader is kept under the old path, so it goes before the name changes.
    remove_downloader(entry);
    // The entry is const, so the name is set through a copy; copies share one state, which is how
    // the caller's entry gets the new name too.
    Entry target = entry;
    target.set_name(name);
    co_return renamed;
}

Task<Result<std::string>> move_or_rename_entry(const ProcessInfo& process, std::string old_path,
                                               std::string new_path, bool event_flag) {
    auto found = co_await find_by_path_default(*get_file_system(), old_path);
    if (!found) {
        // The transfer queue is told of the rename even though no entry was found, and the caller
        // still gets the look-up error.
        transfer_queue().on_renamed(old_path, new_path);
        co_return std::unexpected(found.error());
    }
    const EntryPtr entry = std::move(*found);
    log_operation_by_process(*get_file_system(), "rename", process, {entry->get_path()}, new_path, false);
    if (encryption_state(*entry) == 1) {
        co_return fail(ErrorKind::PermissionDenied,
                       "rename " + entry->get_name() + " failed, file is encrypted but not unlocked");
    }
    // The mapping has to come before the comparison and the splitting below, so that they work on
    // the name that will be stored.
    if (auto mapped = apply_windows_char_mapping(new_path)) new_path = std::move(*mapped);
    // Kept from before the rename, because the entry's own path changes with its name and the
    // final bookkeeping needs the old one.
    const std::string current = entry->get_path();
    // This return also protects the entry: with equal paths, the clearing step below would find
    // the entry itself as the target and remove it.
    if (VPath(current) == VPath(new_path)) co_return entry->get_path();

    auto old_parent = get_parent_path(current);
    if (!old_parent) {
        co_return fail(ErrorKind::NotFound, "rename " + current + " error: old parent path not found");
    }
    auto new_parent = get_parent_path(new_path);
    if (!new_parent) {
        co_return fail(ErrorKind::NotFound, "rename " + new_path + " error: new parent path not found");
    }
    const VPath target(new_path);
    const std::string new_name(target.file_name());
    if (new_name.empty()) co_return fail(ErrorKind::NotFound, "file_name not found");

    auto siblings = co_await get_subfiles(*get_file_system(), std::nullopt, *new_parent, false, true, true);
    if (!siblings) co_return std::unexpected(siblings.error());
    for (const auto& sibling : *siblings) {
        if (sibling->get_name() != new_name) continue;
        if (sibling->is_dir()) {
            // A folder in the way may only be replaced when it has no children; a file goes
            // straight to removal.
            auto inside = co_await get_subfiles(*get_file_system(), std::nullopt, new_path, false, true, false);
            if (!inside) co_return std::unexpected(inside.error());
            if (!inside->empty()) {
                co_return fail(ErrorKind::DirectoryNotEmpty,
                               "rename error: " + new_name + " already exists in " + *new_parent);
            }
        }
        // Must come before rename_api, which answers AlreadyExists while a sibling still holds the
        // name.
        auto cleared = co_await remove_path(*get_file_system(), process, new_path, false, false, false);
        if (!cleared) co_return std::unexpected(cleared.error());
        break;
    }

    // The new name is given in the old folder first and the move follows: "/a/x.txt" to "/b/y.txt"
    // passes through "/a/y.txt".
    auto renamed = co_await rename_api(*entry, new_name, event_flag);
    if (!renamed) co_return std::unexpected(renamed.error());

    if (VPath(*new_parent) != VPath(*old_parent)) {
        auto folder = co_await create_dir(*get_file_system(), process, *new_parent, true);
        if (!folder) co_return std::unexpected(folder.error());
        const auto storage = entry->get_api();
        // A different account cannot take the object directly, so a task is queued and the entry
        // keeps its old parent. In the example above, the path returned is then "/a/y.txt".
        if (!storage->is_same_api((*folder)->api_name(), (*folder)->api_user())) {
            auto task = add_walkthrough_folder_task(true, entry->get_path(), entry->get_size(),
                                                    entry->is_dir(), *new_parent);
            if (!task) co_return std::unexpected(task.error());
            co_return entry->get_path();
        }
        // Needed besides the removal in rename_api, which returns early when the name is unchanged
        // and otherwise drops only the downloader of the earlier path. It precedes set_parent,
        // which changes the path again.
        remove_downloader(*entry);
        auto moved = co_await move_at_storage(*entry, **folder);
        if (!moved) co_return std::unexpected(moved.error());
        // Set only after the storage has moved the object, so a failed move leaves the entry under
        // its old folder.
        entry->set_parent(**folder);
    }
    co_await rename_path_in_queue(*get_file_system(), entry, current, new_path, event_flag);
    co_return entry->get_path();
}

}  // namespace cloudapi
