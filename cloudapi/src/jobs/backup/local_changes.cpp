#include "jobs/backup/local_changes.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "jobs/backup/backup_to.hpp"
#include "jobs/backup/copy_records.hpp"
#include "jobs/backup/data_folder_skip.hpp"
#include "jobs/backup/history_folder.hpp"
#include "jobs/backup/pending_changes.hpp"
#include "jobs/backup/rules.hpp"
#include "jobs/backup/table.hpp"
#include "jobs/backup/walker.hpp"
#include "vfs/data_folder_reach.hpp"
#include "vfs/fs/other_names.hpp"
#include "vfs/fs/process_info.hpp"
#include "vfs/fs_listing.hpp"
#include "kit/logging/logging.hpp"
#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"
#include "jobs/backup/log_target.hpp"

namespace cloudapi::jobs::backup {

using kit::ErrorKind;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;
using vfs::VirtualFileSystem;
using vfs::find_by_path;
using vfs::find_by_path_default;
using vfs::get_file_system;
using vfs::entry::EntryPtr;
using vfs::fs::new_process_info;
using vfs::fs::rename_by_path;

namespace {

constexpr const char* kLocalChangesProcess = "Backup";

using Kind = LocalFileNotify::Kind;

std::string shown(const std::string& text) { return debug_quoted(text); }
std::string shown(const std::filesystem::path& path) { return debug_quoted(path.string()); }

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return VPath(a.string()) == VPath(b.string());
}

// The virtual path of a local path below the source's local root.
std::optional<std::string> virtual_path(const std::string& source, const std::string& root,
                                        const std::filesystem::path& local) {
    const VPath base(root);
    const VPath full(local.string());
    if (!full.starts_with(base)) return std::nullopt;
    VPath out(source);
    for (std::size_t i = base.components().size(); i < full.components().size(); ++i) {
        out = out.join(full.components()[i]);
    }
    return out.str();
}

// The destination paths of `path` below the source, one per destination.
std::optional<std::vector<std::string>> dest_paths(const Backup& backup, const std::string& path) {
    const VPath source(backup.source);
    const VPath target(path);
    if (!target.starts_with(source)) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& destination : backup.destinations) {
        VPath dest(destination.path);
        for (std::size_t i = source.components().size(); i < target.components().size(); ++i) {
            dest = dest.join(target.components()[i]);
        }
        out.push_back(dest.str());
    }
    return out;
}

Task<void> copy_or_walk(const Backup& backup, const std::string& path, const EntryPtr& entry) {
    if (entry->is_dir()) {
        TV_INFO(kTarget, "handle_localfs_notify: create folder and walk_through {}", shown(path));
        (void)walk_through_all(backup, entry->get_path());
    } else {
        TV_INFO(kTarget, "handle_localfs_notify: create file and backup to all dests {}", shown(path));
        (void)co_await backup_to_all(backup, path, entry->get_size(), false, false);
    }
}

Task<void> handle_one(VirtualFileSystem& fs, const Backup& backup, const std::string& root,
                      const LocalFileNotify& notify) {
    const auto to_virtual = [&](const std::filesystem::path& local) {
        return virtual_path(backup.source, root, local);
    };
    switch (notify.kind) {
        case Kind::Create: {
            auto path = to_virtual(notify.path);
            if (!path) {
                TV_ERROR(kTarget, "LocalFileNotify::Create relative path not found: {}", shown(notify.path));
                co_return;
            }
            auto found = co_await find_by_path(fs, *path, true, false);
            if (!found) {
                TV_ERROR(kTarget, "handle_localfs_notify: source not found: {}", shown(*path));
                co_return;
            }
            co_await copy_or_walk(backup, *path, *found);
            co_return;
        }
        case Kind::Delete: {
            auto path = to_virtual(notify.path);
            if (!path) {
                TV_ERROR(kTarget, "handle_localfs_notify: on_delete: relative path not found: {}", shown(notify.path));
                co_return;
            }
            auto removed = co_await remove_from_all_dests(backup, *path);
            if (removed) {
                TV_INFO(kTarget, "handle_localfs_notify: delete file and remove from all dests {}", shown(*path));
            } else {
                TV_ERROR(kTarget, "remove {} failed: {}", shown(*path), removed.error().display());
            }
            co_return;
        }
        case Kind::Rename: {
            auto from = to_virtual(notify.path);
            if (!from) {
                TV_ERROR(kTarget, "handle_localfs_notify: Rename: source relative path not found: {}", shown(notify.path));
                co_return;
            }
            auto to = to_virtual(notify.to);
            if (!to) {
                TV_ERROR(kTarget, "handle_localfs_notify: Rename: dest relative path not found: {}", shown(notify.to));
                co_return;
            }
            if (VPath(*from) == VPath(*to)) {
                TV_INFO(kTarget, "handle_localfs_notify: rename to same path, modifed in macos, backup to all dests {}",
                        shown(*to));
                auto found = co_await find_by_path(fs, *to, true, false);
                if (!found) {
                    TV_ERROR(kTarget, "handle_localfs_notify: Rename: source path not found: {}", shown(*to));
                    co_return;
                }
                (void)co_await backup_to_all(backup, *to, (*found)->get_size(), (*found)->is_dir(), false);
                co_return;
            }
            auto found = co_await find_by_path(fs, *to, true, false);
            if (!found) {
                TV_ERROR(kTarget, "handle_localfs_notify: Rename: dest path not found: {}", shown(*to));
                co_return;
            }
            auto renamed = co_await rename_in_all_dests(backup, *from, *to, (*found)->is_dir(), (*found)->get_size());
            if (renamed) {
                TV_INFO(kTarget, "handle_localfs_notify: rename {} to {} success", shown(*from), shown(*to));
            } else {
                TV_ERROR(kTarget, "rename {} to {} failed: {}", shown(*from), shown(*to), renamed.error().display());
            }
            co_return;
        }
        case Kind::Modify: {
            auto path = to_virtual(notify.path);
            if (!path) {
                TV_ERROR(kTarget, "handle_localfs_notify: Modify: relative path not found: {}", shown(notify.path));
                co_return;
            }
            TV_INFO(kTarget, "handle_localfs_notify: modify file and backup to all dests {}", shown(*path));
            auto found = co_await find_by_path(fs, *path, true, false);
            if (!found) {
                TV_ERROR(kTarget, "handle_localfs_notify: Modify: source path not found: {}", shown(*path));
                co_return;
            }
            (void)co_await backup_to_all(backup, *path, (*found)->get_size(), (*found)->is_dir(), false);
            co_return;
        }
        case Kind::Other: {
            auto path = to_virtual(notify.path);
            if (!path) {
                TV_ERROR(kTarget, "LocalFileNotify::Other relative path not found: {}", shown(notify.path));
                co_return;
            }
            auto found = co_await find_by_path(fs, *path, true, false);
            if (found) {
                co_await copy_or_walk(backup, *path, *found);
            } else if (found.error().kind() == ErrorKind::NotFound) {
                auto removed = co_await remove_from_all_dests(backup, *path);
                if (!removed) TV_ERROR(kTarget, "remove {} failed: {}", shown(*path), removed.error().display());
            } else {
                TV_ERROR(kTarget, "handle LocalFileNotify::Other: source path not found: {}", shown(*path));
            }
            co_return;
        }
    }
}

}  // namespace

std::vector<LocalFileNotify> merge_notifies(const std::vector<LocalFileNotify>& notifies) {
    std::vector<LocalFileNotify> out;
    const auto find_kind = [&](const std::filesystem::path& path, auto accept) {
        return std::ranges::find_if(out, [&](const LocalFileNotify& item) {
            return accept(item.kind) && same_path(item.path, path);
        });
    };
    const auto is_create = [](Kind kind) { return kind == Kind::Create; };
    for (const auto& notify : notifies) {
        switch (notify.kind) {
            case Kind::Delete:
                if (auto it = find_kind(notify.path, is_create); it != out.end()) {
                    out.erase(it);
                    continue;
                }
                break;
            case Kind::Rename:
                if (auto it = find_kind(notify.path, is_create); it != out.end()) {
                    *it = LocalFileNotify{Kind::Create, notify.to, {}};
                    continue;
                }
                break;
            case Kind::Modify:
                if (find_kind(notify.path, [](Kind kind) { return kind == Kind::Create || kind == Kind::Modify; }) !=
                    out.end()) {
                    continue;
                }
                break;
            case Kind::Create:
            case Kind::Other: break;
        }
        out.push_back(notify);
    }
    return out;
}

Task<void> notify_callback(std::string source, std::vector<LocalFileNotify> notifies) {
    Backup backup;
    {
        auto& manager = backup_manager();
        std::shared_lock lock(manager.lock);
        BackupState* state = manager.find(source);
        if (!state) {
            lock.unlock();
            TV_ERROR(kTarget, "notify_callback: backup not found: {} for notify_infos {}", shown(source),
                     notify_debug(notifies));
            co_return;
        }
        if (!state->backup.is_enabled) co_return;
        backup = state->backup;
    }
    // Only a source above the data folder reports the service's own files;
    // one inside it holds the user's.
    auto top = co_await find_by_path_default(*get_file_system(), backup.source);
    if (top && vfs::holds_data_folder(**top) && drop_data_folder_changes(notifies)) {
        note_data_folder_left_out(backup.source);
    }
    if (notifies.empty()) co_return;
    TV_INFO(kTarget, "now handle notify callback: {}, {}", shown(source), notify_debug(notifies));
    (void)co_await handle_localfs_notify(std::move(notifies), backup);
}

Task<VoidResult> handle_localfs_notify(std::vector<LocalFileNotify> notifies, const Backup& backup) {
    TV_DEBUG(kTarget, "handle_localfs_notify: {}", notify_debug(notifies));
    const auto merged = merge_notifies(notifies);
    TV_DEBUG(kTarget, "handle_localfs_notify: merged notifies: {}", notify_debug(merged));
    auto fs = get_file_system();
    for (const auto& notify : merged) {
        auto source = co_await find_by_path_default(*fs, backup.source);
        if (!source) {
            TV_ERROR(kTarget, "localfs_notify: source path {} not found: {}", shown(backup.source),
                     source.error().display());
            // A folder above the source was renamed or deleted: the watch
            // is stopped and the path watched again (check_watched_sources).
            if (source.error().kind() == ErrorKind::NotFound) record_source_vanished(backup);
            continue;
        }
        co_await handle_one(*fs, backup, (*source)->get_id(), notify);
    }
    co_return VoidResult{};
}

bool is_source_root(const Backup& backup, std::string_view path) {
    return VPath(path) == VPath(backup.source);
}

void record_source_vanished(const Backup& backup) {
    std::string text = "backup source " + shown(VPath(backup.source).str()) + " was deleted or renamed";
    TV_ERROR(kTarget, "{}", text);
    {
        auto& manager = backup_manager();
        std::unique_lock lock(manager.lock);
        BackupState* state = manager.find(backup.source);
        if (!state) return;
        // Said once, however many changes find the source gone.
        if (state->status.kind == BackupStatusKind::Error && state->status.text == text) return;
        state->status = {BackupStatusKind::Error, text};
    }
    record_backup_error(backup.source, std::move(text));
}

Task<VoidResult> remove_from_all_dests(const Backup& backup, std::string path) {
    if (is_source_root(backup, path)) {
        record_source_vanished(backup);
        co_return VoidResult{};
    }
    note_refused_source(backup.source, path, {});
    if (backup.file_completion_rule != FileCompletionRule::None) co_return VoidResult{};
    auto dests = dest_paths(backup, path);
    if (!dests) co_return fail(ErrorKind::NotFound, VPath(path).str() + " relative path not found");
    for (const auto& dest : *dests) {
        auto done = co_await apply_delete_rule(backup, dest);
        if (!done) {
            // Kept and repeated once the destination takes changes again.
            keep_pending_change(backup.source, PendingChange{PendingChange::Kind::Delete, dest, {}},
                                fmt::format("delete {} failed: {}", shown(dest), done.error().display()));
        }
    }
    co_return VoidResult{};
}

Task<VoidResult> rename_in_all_dests(const Backup& backup, std::string from, std::string to, bool is_folder,
                                     std::uint64_t size) {
    if (is_source_root(backup, from)) {
        record_source_vanished(backup);
        co_return VoidResult{};
    }
    if (should_ignore(backup.filename_rules, to, is_folder, size)) {
        TV_DEBUG(kTarget, "rename: {} ignored", shown(to));
        co_return VoidResult{};
    }
    auto from_dests = dest_paths(backup, from);
    if (!from_dests) co_return fail(ErrorKind::NotFound, "rename source path " + VPath(from).str() + "'s relative path not found");
    auto to_dests = dest_paths(backup, to);
    if (!to_dests) co_return fail(ErrorKind::NotFound, "rename dest path " + VPath(to).str() + "'s relative path not found");
    auto fs = get_file_system();
    for (std::size_t i = 0; i < from_dests->size(); ++i) {
        const std::string& old_dest = (*from_dests)[i];
        const std::string& new_dest = (*to_dests)[i];
        auto renamed = co_await rename_by_path(*fs, new_process_info(kLocalChangesProcess), old_dest, new_dest, true);
        if (!renamed) {
            if (renamed.error().kind() == ErrorKind::NotFound) {
                if (is_folder) {
                    (void)walk_through_all(backup, to);
                } else {
                    (void)co_await backup_to_all(backup, to, size, is_folder, false);
                }
            } else {
                keep_pending_change(backup.source, PendingChange{PendingChange::Kind::Rename, old_dest, new_dest},
                                    fmt::format("rename {} to {} failed: {}", shown(old_dest), shown(new_dest),
                                                renamed.error().display()));
            }
            continue;
        }
        move_copied(backup.source, old_dest, new_dest);
        const VPath old_path(old_dest);
        if (old_path.is_root()) co_return fail(ErrorKind::NotFound, "file_name not found");
        const std::string old_history = history_of(old_path);
        auto history = co_await find_by_path_default(*fs, old_history);
        if (!history) continue;
        const std::string new_history = history_of(VPath(new_dest));
        auto moved = co_await rename_by_path(*fs, new_process_info(kLocalChangesProcess), old_history, new_history, true);
        if (!moved) {
            TV_ERROR(kTarget, "rename {} to {} failed: {}", shown(old_history), shown(new_history),
                     moved.error().display());
        }
    }
    co_return VoidResult{};
}

}  // namespace cloudapi::jobs::backup
