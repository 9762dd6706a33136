/*
 * Creates, deletes and renames tree paths, and keeps the path index, the transfer queue, the
 * directory cache and the change events in step with them. Paths are resolved with find_by_path;
 * create_dir and delete_path leave the storage work to create_subdir and remove_entry. A new
 * folder enters the cached listing only after the storage step has succeeded, and only when
 * caches_listings accepts the parent's storage. delete_by_path and rename_path_in_queue do no
 * storage work themselves, so they belong after the storage has changed.
 */
#include "fs_ops.hpp"

#include <utility>

#include "change_events.hpp"
#include "dir_cache.hpp"
#include "entry/close_delete.hpp"
#include "entry/create.hpp"
#include "file_properties.hpp"
#include "fs_listing.hpp"
#include "logging.hpp"
#include "path_index.hpp"
#include "platform/processes.hpp"
#include "transfer_queue.hpp"
#include "util/filetime.hpp"
#include "util/vpath.hpp"

namespace cloudapi {

namespace {

constexpr const char* kLogTarget = "cloudapi::fs";

}  // namespace

void log_operation_by_process(std::string_view operation, const ProcessInfo& process,
                              std::string_view path, std::optional<std::string_view> second) {
    // The name is looked up at the time of the call; a process without one is logged as "unknown",
    // with its pid still shown.
    const std::string name = platform::process_name(process.pid).value_or("unknown");
    if (second) {
        TV_INFO(kLogTarget, "{} of {} to {} by process {}({})", operation, path, *second, name,
                process.pid);
    } else {
        TV_INFO(kLogTarget, "{} of {} by process {}({})", operation, path, name, process.pid);
    }
}

Task<Result<EntryPtr>> create_dir_with_api(std::string path, api::SharedProvider storage) {
    const VPath target(path);
    // The root has no parent to attach the folder to, so it is refused before any look-up.
    if (target.is_root()) co_return fail(ErrorKind::NotFound, "file_name not found");
    const std::string parent_path = target.parent().str();
    auto parent = co_await find_by_path(parent_path);
    if (!parent) {
        co_return fail(ErrorKind::NotFound,
                       "create_dir_with_api " + path + " but parent path is not found");
    }
    const FileTime now = filetime_now();
    auto folder = std::make_shared<Entry>(Entry::new_with_qualified_id(
        EntryAttr::make(storage->root_id(), std::string(target.file_name()), FileType::Directory,
                        now, now, now),
        *storage));
    // The parent is set before the storage hears of the entry, and the cache comes after both, so
    // a folder the storage rejects never shows up in the cached listing.
    folder->set_parent(**parent);
    auto notified = notify_provider_of_entry(**parent, folder);
    if (!notified) co_return std::unexpected(notified.error());
    if (caches_listings(*(*parent)->get_entry_api())) dir_cache().add_item(target.parent(), folder);
    // The path is looked up afresh, so the caller gets the entry the tree resolves to, or the
    // look-up's error, rather than the object built above.
    co_return co_await find_by_path(path);
}

Task<void> remove_api_entry(std::string parent_path, std::string name) {
    const VPath parent(parent_path);
    // The cache is changed before the look-up, so the child leaves it even when the parent folder
    // cannot be found.
    dir_cache().remove_item(parent, name, true);
    auto folder = co_await find_by_path(parent_path);
    if (folder) (*folder)->get_api()->on_entry_removed(parent.join(name).str());
}

// Works by recursion towards the root: for "/a/b/c" with only "/a" present, the call for "/a/b"
// finds "/a" and creates "b", then the outer call creates "c". Nothing is rolled back, so if "c"
// fails, "b" stays. Any look-up error counts as a missing folder.
Task<Result<EntryPtr>> create_dir(const ProcessInfo& process, std::string path, bool event_flag) {
    auto existing = co_await find_by_path(path);
    if (existing) {
        if ((*existing)->is_file()) {
            co_return fail(ErrorKind::GeneralFailure,
                           "create dir " + path + ", it exitsts and is a regular file");
        }
        co_return existing;
    }
    const VPath target(path);
    // Ends the recursion: when even the root cannot be found, `existing` holds the look-up's error
    // and that is what the caller gets.
    if (target.is_root()) co_return existing;
    auto parent = co_await create_dir(process, target.parent().str(), event_flag);
    if (!parent) co_return parent;
    auto made = co_await create_subdir(**parent, std::string(target.file_name()), event_flag);
    if (!made) co_return std::unexpected(made.error());
    auto& [folder, created] = *made;
    folder->set_parent(**parent);
    if (caches_listings(*(*parent)->get_entry_api())) dir_cache().add_item(target.parent(), folder);
    // When create_subdir reports that it created nothing, the folder is still attached and cached
    // above, but there is no log line and no event.
    if (created) {
        log_operation_by_process("mkdir", process, target.str());
        send_change_event({ChangeKind::Created, target.str(), {}, true}, event_flag);
    }
    co_return folder;
}

Task<void> delete_by_path(const Entry& entry, bool event_flag) {
    // The path is taken once at the start, so every step below, including those after the
    // suspension, works with the same value.
    const std::string path = entry.get_path();
    const VPath target(path);
    path_index().remove_below(target);
    co_await transfer_queue().on_deleted(path);
    const auto storage = entry.get_api();
    const bool is_folder = entry.is_dir();
    // The root lies in no parent listing, so there is nothing to take out for it.
    if (!target.is_root() && caches_listings(*storage)) {
        dir_cache().remove_item(target.parent(), entry.get_name(), is_folder);
    }
    send_change_event({ChangeKind::Deleted, path, {}, is_folder}, event_flag);
}

Task<VoidResult> delete_path(const ProcessInfo& process, std::string path,
                             bool skip_search_guard, bool event_flag, bool permanently) {
    auto found = co_await find_by_path(path);
    if (!found) {
        co_await transfer_queue().on_deleted(path);
        co_return std::unexpected(found.error());
    }
    co_return co_await remove_entry(process, *found, skip_search_guard, event_flag, permanently);
}

void rename_path_in_queue(const Entry& entry, std::string_view old_path,
                          std::string_view new_path, bool event_flag) {
    const VPath from(old_path);
    const VPath to(new_path);
    // The index, the cache and the event use the parsed paths, while the transfer queue gets both
    // strings as the caller passed them.
    path_index().move_below(from, to);
    if (caches_listings(*entry.get_api())) dir_cache().rename_entry(from, to);
    transfer_queue().on_renamed(old_path, new_path);
    send_change_event({ChangeKind::Renamed, from.str(), to.str(), entry.is_dir()}, event_flag);
    // Moving "/a/x" to "/b/x" expires the listings of "/a" and "/b"; renaming "/a/x" to "/a/y"
    // expires "/a" once. This comes after rename_entry, so the listings just edited are the ones
    // marked stale.
    if (entry.get_crypt_context()) {
        dir_cache().expire_item(from.parent());
        if (to.parent() != from.parent()) dir_cache().expire_item(to.parent());
    } else {
        file_properties().move(from, to);
    }
}

}  // namespace cloudapi
