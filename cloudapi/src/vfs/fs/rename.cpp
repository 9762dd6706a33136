#include "vfs/fs/rename.hpp"

#include <optional>
#include <utility>

#include "vfs/change_events.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/move.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/entry/rename.hpp"
#include "vfs/entry/stored_alike.hpp"
#include "cache/file_properties.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/fs/delete.hpp"
#include "vfs/fs/process_log.hpp"
#include "vfs/fs/set_aside_records.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/local_tmp_file.hpp"
#include "kit/logging/logging.hpp"
#include "jobs/system_tasks.hpp"
#include "vfs/upload_queue.hpp"
#include "kit/text_forms.hpp"
#include "kit/utf8.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"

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
using kit::utf8_lossy;
using entry::Entry;
using entry::EntryPtr;
using entry::encryption_state;
using entry::new_uuid_text;
using entry::move_at_storage;
using entry::rename_api;
using entry::stored_alike;
using entry::stored_path_of;
using entry::trim_trailing_whitespace;

namespace {

constexpr const char* kLogTarget = "cloudapi::fs";

bool has_child_named(const std::vector<EntryPtr>& children, const std::string& name) {
    for (const auto& child : children) {
        if (child->get_name() == name) return true;
    }
    return false;
}

// A name no listing holds: an entry that a rename replaces waits under it
// until the rename has succeeded.
std::string aside_name() { return ".tv-replaced-" + new_uuid_text(); }

enum class Placed { InPlace, ByFolderCopy };

// Gives the entry its new name and folder: a rename at its storage, then a
// move within the storage (the new folder created when missing), or, for
// another account, a background folder copy that removes the source once
// everything arrived and settles `replaced` after that.
Task<Result<Placed>> move_into_place(VirtualFileSystem& fs, const ProcessInfo& process,
                                     const EntryPtr& entry, const std::string& new_path,
                                     const std::string& new_name,
                                     const std::string& new_parent, bool same_folder,
                                     const std::optional<ReplacedEntry>& replaced,
                                     bool notify_drives) {
    const std::string old_path = entry->get_path();
    auto renamed = co_await rename_api(*entry, new_name, notify_drives);
    if (!renamed) co_return std::unexpected(renamed.error());

    if (!same_folder) {
        auto folder = co_await create_dir(fs, process, new_parent, true);
        if (!folder) co_return std::unexpected(folder.error());
        if (!stored_alike(*entry, **folder)) {
            auto task = add_walkthrough_folder_task(true, entry->get_path(), entry->get_size(),
                                                    entry->is_dir(), new_parent, 0, replaced);
            if (!task) co_return std::unexpected(task.error());
            co_return Placed::ByFolderCopy;
        }
        auto moved = co_await move_at_storage(*entry, **folder);
        if (!moved) co_return std::unexpected(moved.error());
        entry->set_parent(**folder);
    }
    co_await rename_path_in_queue(fs, entry, old_path, new_path, notify_drives);
    co_return Placed::InPlace;
}

// After the rename: the set-aside entry goes once the entry is in its
// place, gets its name back when the rename failed, and is left to the
// folder copy that does a move to another account. Failures are logged.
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
    auto restored = co_await rename_by_path(fs, process, replaced.aside_path, new_path, notify_drives);
    if (!restored) {
        TV_ERROR(kLogTarget, "rename: {} not put back as {}: {}", debug_quoted(replaced.aside_path),
                 debug_quoted(new_path), restored.error().display());
        co_return;
    }
    co_await forget_set_aside(aside.parent().str(), std::string(aside.file_name()));
}

}  // namespace

Task<VoidResult> rename_path(VirtualFileSystem& fs, ProcessInfo process, EntryPtr entry,
                             std::string new_path, bool notify_drives) {
    log_operation_by_process(fs, "rename", process, {entry->get_path()}, new_path, false);
    if (encryption_state(*entry) == 1) {
        co_return fail(
            ErrorKind::PermissionDenied,
            "rename " + entry->get_name() + " failed, file is encrypted but not unlocked");
    }
    auto stored = stored_path_of(new_path);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    new_path = std::move(*stored);
    const std::string old_path = entry->get_path();
    const VPath from(old_path);
    const VPath to(new_path);
    if (from == to) co_return VoidResult{};
    auto old_parent = get_parent_path(old_path);
    if (!old_parent) {
        co_return fail(ErrorKind::NotFound,
                       "rename " + debug_quoted(old_path) + " error: old parent path not found");
    }
    auto new_parent = get_parent_path(new_path);
    if (!new_parent) {
        co_return fail(ErrorKind::NotFound,
                       "rename " + debug_quoted(new_path) + " error: new parent path not found");
    }
    if (to.is_root() || to.file_name() == "..") {
        co_return fail(ErrorKind::NotFound, "file_name not found");
    }
    const std::string new_name = utf8_lossy(to.file_name());
    if (to.starts_with(from)) {
        co_return fail(ErrorKind::InvalidInput, "rename " + debug_quoted(old_path) + " error: " +
                                                    debug_quoted(new_path) + " lies inside it");
    }
    const bool same_folder = VPath(*old_parent) == VPath(*new_parent);

    auto siblings = co_await get_subfiles(fs, std::nullopt, *new_parent, false, true, true);
    if (!siblings) co_return std::unexpected(siblings.error());
    const bool target_exists = has_child_named(*siblings, new_name);

    // A move under a new name renames in the current folder first: refuse a
    // name taken there before the target in the new folder is deleted.
    if (!same_folder && std::string(trim_trailing_whitespace(new_name)) != entry->get_name()) {
        auto current =
            co_await get_subfiles(fs, std::nullopt, *old_parent, false, false, notify_drives);
        if (!current) co_return std::unexpected(current.error());
        if (has_child_named(*current, std::string(trim_trailing_whitespace(new_name)))) {
            co_return fail(ErrorKind::AlreadyExists,
                           "rename " + new_name + " failed, file name exists");
        }
    }

    std::optional<ReplacedEntry> replaced;
    if (target_exists) {
        for (const auto& child : *siblings) {
            if (child->get_name() != new_name || !child->is_dir()) continue;
            auto inside = co_await get_subfiles(fs, std::nullopt, new_path, false, true, false);
            if (!inside) co_return std::unexpected(inside.error());
            if (!inside->empty()) {
                co_return fail(ErrorKind::DirectoryNotEmpty,
                               "rename error: " + debug_quoted(new_name) + " already exists in " +
                                   debug_quoted(*new_parent));
            }
            break;
        }
        const std::string hidden = aside_name();
        const std::string aside = VPath(*new_parent).join(hidden).str();
        // Recorded first, so that a crash before the rename settles it
        // leaves it to the next start rather than in the listing for good.
        SetAsideRecord record{*new_parent, hidden, new_name};
        auto recorded = co_await record_set_aside(std::move(record));
        if (!recorded) co_return std::unexpected(recorded.error());
        auto set_aside = co_await rename_by_path(fs, process, new_path, aside, notify_drives);
        if (!set_aside) {
            co_await forget_set_aside(*new_parent, hidden);
            co_return std::unexpected(set_aside.error());
        }
        replaced = ReplacedEntry{*set_aside, new_name};
    }

    auto placed = co_await move_into_place(fs, process, entry, new_path, new_name, *new_parent,
                                           same_folder, replaced, notify_drives);
    if (replaced) co_await settle_replaced(fs, process, *replaced, new_path, placed, notify_drives);
    if (!placed) co_return std::unexpected(placed.error());
    co_return VoidResult{};
}

Task<Result<std::string>> rename_by_path(VirtualFileSystem& fs, ProcessInfo process,
                                         std::string old_path, std::string new_path,
                                         bool notify_drives) {
    auto found = co_await find_by_path_default(fs, old_path);
    if (!found) {
        upload_queue().on_renamed(old_path, new_path);
        co_return std::unexpected(found.error());
    }
    EntryPtr entry = std::move(*found);
    auto renamed =
        co_await rename_path(fs, std::move(process), entry, std::move(new_path), notify_drives);
    if (!renamed) co_return std::unexpected(renamed.error());
    co_return entry->get_path();
}

Task<void> rename_path_in_queue(VirtualFileSystem& fs, EntryPtr entry, std::string old_path,
                                std::string new_path, bool notify_drives) {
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
    co_await announce_change(fs, ChangeEvent::renamed(old_path, new_path, entry->is_dir()), notify_drives);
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
