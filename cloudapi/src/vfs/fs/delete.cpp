#include "vfs/fs/delete.hpp"

#include <map>
#include <tuple>
#include <utility>

#include "vfs/change_events.hpp"
#include "vfs/data_folder_reach.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "vfs/entry/close_delete.hpp"
#include "vfs/fs/name_locks.hpp"
#include "vfs/fs/process_log.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/local_tmp_file.hpp"
#include "vfs/provider/api.hpp"
#include "kit/logging/logging.hpp"
#include "vfs/upload_queue.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"
#include "vfs/fs/log_target.hpp"

namespace cloudapi::vfs::fs {

using kit::ErrorKind;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::fail;
using entry::Entry;
using entry::EntryPtr;
using entry::EntryAttr;
using entry::FileType;
using entry::FlagCell;
using entry::close_entry_file;
using entry::delete_entry;

namespace {

constexpr std::size_t kDeleteSliceSize = 1000;

// The storage a batch of deletes goes to, and the account behind it: views
// in encrypted folders all belong to the one encrypted-folder storage, which
// tells no account from another, so they are told apart by the account of
// their stored entries.
using DeleteBatchKey = std::tuple<std::string, std::string, std::string, std::string>;

DeleteBatchKey delete_batch_key(const Entry& entry) {
    if (const auto context = entry.get_crypt_context()) {
        return {entry.api_name(), entry.api_user(), context->base_entry.api_name(),
                context->base_entry.api_user()};
    }
    return {entry.api_name(), entry.api_user(), {}, {}};
}

// A file whose content still waits for its upload has nothing at its
// storage, except where that upload has already put it under the file's
// own name (a new file on a storage whose ids are paths) and is cancelled
// by this delete before it could say so: what lies under the name goes
// then too, or the deleted file comes back at the next listing. The delete
// holds the name, so no other file of the tree has it.
bool may_lie_under_its_name(const Entry& entry) {
    const auto local = entry.get_local_entry();
    if (!entry.is_file() || !local || local->has_shadow() || entry.get_linked_entry() ||
        entry.get_crypt_context() || entry.get_stored_name_cell()) {
        return false;
    }
    const auto storage = entry.get_api();
    const auto parent = entry.get_parent();
    if (!storage || storage->is_local() || !parent) return false;
    return VPath(entry.get_id()) == VPath(parent->get_id()).join(entry.get_name());
}

// By the id the file had before its delete, which a file deleted while open
// gives up.
Task<void> delete_landed_upload(const Entry& entry, const std::string& id) {
    const auto storage = entry.get_api();
    const Entry stored = Entry::make(EntryAttr::make(id, entry.get_name(), FileType::RegularFile), *storage);
    auto deleted = co_await storage->delete_entry(stored, true);
    // Mostly nothing is there (the upload had not stored it yet).
    if (!deleted) {
        TV_DEBUG(kLogTarget, "delete of {}: nothing deleted under the name: {}", entry.get_path(),
                 deleted.error().diagnostic());
    }
}

void clear_modified(const Entry& entry) {
    Entry target = entry;
    target.set_shared_flag(FlagCell::Modified, false);
}

}  // namespace

Task<VoidResult> remove_path(VirtualFileSystem& fs, ProcessInfo process, std::string path,
                             bool allow_search_results, bool notify_drives, bool permanently) {
    auto found = co_await find_by_path_default(fs, path);
    if (!found) {
        co_await upload_queue().on_deleted(path);
        co_return std::unexpected(found.error());
    }
    co_return co_await delete_entry(fs, std::move(process), std::move(*found), allow_search_results,
                                    notify_drives, permanently);
}

Task<VoidResult> delete_entry(VirtualFileSystem& fs, ProcessInfo process, EntryPtr entry,
                              bool allow_search_results, bool notify_drives, bool permanently) {
    log_operation_by_process(fs, "delete", process, {entry->get_path()}, std::nullopt, false);
    if (!allow_search_results && is_search_result(*entry)) {
        co_return fail(ErrorKind::PermissionDenied,
                       "Can not delete search result files from file system");
    }
    if (!entry->qualify_id()) {
        if (auto reach = refuse_holding_data_folder(*entry); !reach) co_return reach;
    }
    const bool unstored = may_lie_under_its_name(*entry);
    const std::string id_before = entry->get_id();
    auto deleted = co_await delete_entry(*entry, permanently);
    if (!deleted) co_return deleted;
    clear_modified(*entry);
    co_await delete_by_path(fs, *entry, notify_drives);
    // Once its upload is cancelled, so that nothing lands after the delete.
    if (unstored) co_await delete_landed_upload(*entry, id_before);
    co_return deleted;
}

Task<void> delete_by_path(VirtualFileSystem& fs, const Entry& entry, bool notify_drives) {
    const std::string path = entry.get_path();
    const VPath target(path);
    fs.entries_by_path.remove_below(target);
    co_await upload_queue().on_deleted(path);
    const bool is_dir = entry.is_dir();
    if (!target.is_root() && caches_listings(*entry.get_api())) {
        co_await fs.dir_cache.remove_item(target.parent(), entry.get_name(), is_dir,
                                          is_search_result(entry));
    }
    fs.dir_cache.remove_cached_ancestor_listings(target);
    co_await announce_change(fs, ChangeEvent::deleted(path, is_dir), notify_drives);
}

Task<VoidResult> remove_path_exclusively(VirtualFileSystem& fs, ProcessInfo process, std::string path,
                                         bool allow_search_results, bool notify_drives, bool permanently) {
    std::vector<std::string> names{path};
    const NameHold hold = co_await hold_names(std::move(names));
    co_return co_await remove_path(fs, std::move(process), std::move(path), allow_search_results, notify_drives,
                                   permanently);
}

Task<VoidResult> delete_entries(VirtualFileSystem& fs, ProcessInfo process,
                                const std::vector<std::string>& paths, bool notify_drives,
                                bool permanently) {
    // Each name stays this delete's from its look-up to its bookkeeping: a
    // file another caller brings under it meanwhile is not taken for the
    // one deleted.
    std::vector<std::string> names = paths;
    const NameHold hold = co_await hold_names(std::move(names));
    log_operation_by_process(fs, "delete", process, paths, std::nullopt, false);
    VoidResult result;
    // Entries of one account go to that account's storage together, in the
    // order of the request.
    std::map<DeleteBatchKey, std::vector<EntryPtr>> by_account;
    std::vector<DeleteBatchKey> account_order;
    for (const auto& path : paths) {
        auto found = co_await find_by_path_default(fs, path);
        if (!found) continue;
        EntryPtr entry = std::move(*found);
        if (entry->get_local_entry()) {
            auto deleted = co_await delete_entry(*entry, permanently);
            if (deleted) {
                clear_modified(*entry);
                co_await delete_by_path(fs, *entry, notify_drives);
            } else {
                TV_ERROR(kLogTarget, "delete_local_entries error {}", deleted.error().diagnostic());
                result = deleted;
            }
            continue;
        }
        const DeleteBatchKey account = delete_batch_key(*entry);
        auto& batch = by_account[account];
        if (batch.empty()) account_order.push_back(account);
        batch.push_back(std::move(entry));
    }
    for (const auto& account : account_order) {
        const auto& batch = by_account[account];
        const auto storage = batch.front()->get_api();
        for (std::size_t start = 0; start < batch.size(); start += kDeleteSliceSize) {
            const std::size_t end = std::min(batch.size(), start + kDeleteSliceSize);
            std::vector<Entry> slice;
            slice.reserve(end - start);
            for (std::size_t i = start; i < end; ++i) slice.push_back(*batch[i]);
            auto deleted = co_await storage->delete_entries(std::move(slice), permanently);
            if (!deleted) {
                TV_ERROR(kLogTarget, "delete_entries error {}", deleted.error().diagnostic());
                result = deleted;
                continue;
            }
            for (std::size_t i = start; i < end; ++i) {
                co_await delete_by_path(fs, *batch[i], notify_drives);
            }
        }
    }
    co_return result;
}

Task<void> remove_api_entry(VirtualFileSystem& fs, std::string parent, std::string name) {
    const VPath folder(parent);
    co_await fs.dir_cache.remove_item(folder, name, true, false);
    auto parent_entry = co_await find_by_path_default(fs, parent);
    if (!parent_entry) co_return;
    (*parent_entry)->get_api()->on_entry_removed(folder.join(name).str());
}

Task<VoidResult> delete_by_fh(VirtualFileSystem& fs, std::uint64_t fh) {
    NameHold hold;
    if (auto opened = fs.fh_table.lookup(fh)) {
        std::vector<std::string> names{opened->entry->get_path()};
        hold = co_await hold_names(std::move(names));
    }
    // The handle that deletes is done with the file: it leaves the table
    // first, so that only the file's other handles keep it open.
    auto row = fs.fh_table.remove(fh);
    if (!row) {
        co_return fail(ErrorKind::NotFound,
                       "delete error: fh " + std::to_string(fh) + " not found in fh_table");
    }
    auto closed = co_await close_entry_file(*row->entry, fh);
    if (!closed && closed.error().kind() != ErrorKind::NotFound) {
        TV_WARN(kLogTarget, "delete {}: closing handle {} failed {}", row->entry->get_path(), fh,
                closed.error().diagnostic());
    }
    co_return co_await delete_entry(fs, std::move(row->process), std::move(row->entry), false,
                                    false, false);
}

}  // namespace cloudapi::vfs::fs
