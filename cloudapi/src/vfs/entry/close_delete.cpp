#include "vfs/entry/close_delete.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "vfs/provider/api.hpp"
#include "vfs/provider/built_in_storages.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/entry/open_followers.hpp"
#include "vfs/entry/read.hpp"
#include "vfs/entry/write.hpp"
#include "settings/system_settings.hpp"
#include "vfs/local_tmp_file.hpp"
#include "kit/logging/logging.hpp"
#include "kit/async_mutex.hpp"
#include "kit/vpath.hpp"
#include "vfs/entry/log_target.hpp"

namespace cloudapi::vfs::entry {

using cache::dir_cache::dir_cache;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::fail;
using kit::io_error_from_errno;
using settings::get_system_settings;

namespace {


// Closes each handle at the storages; one that is closed already (or was
// never opened there, as a handle opened only to delete) is no fault, any
// other failure is logged and the next handle closed all the same.
Task<void> close_handles(const Entry& entry, const std::string& path,
                         const std::vector<std::uint64_t>& handles) {
    for (const std::uint64_t fh : handles) {
        auto closed = co_await close_entry_file(entry, fh);
        if (!closed && closed.error().kind() != ErrorKind::NotFound) {
            TV_WARN(kLogTarget, "delete {}: closing handle {} failed {}", path, fh,
                    closed.error().diagnostic());
        }
    }
}

// Pieces in which a stored file's content is fetched for its open handles.
constexpr std::uint64_t kKeepChunk = 4 << 20;

// Before the storage object of a file still open goes: the whole content in
// a local copy shared by the entries of its handles, whose reads then need
// the storage no more. Refused, with nothing changed, when the temporary
// folder has no room for it, or when the fetch fails.
Task<VoidResult> keep_content_for_handles(const Entry& entry, const std::vector<EntryPtr>& entries,
                                          std::uint64_t fh) {
    const std::uint64_t size = entry.get_size();
    const std::string path = entry.get_path();
    std::error_code error;
    const auto space = std::filesystem::space(get_system_settings().temp_file_location, error);
    // A folder not made yet is measured by the copy's own writes, which
    // fail on a full disk and leave nothing behind.
    if (!error && space.available < size) {
        co_return fail(io_error_from_errno(ENOSPC, "delete " + path +
                                                       " failed, the temporary folder has no room for the "
                                                       "content its open handles still read"));
    }
    Entry target = entry;
    auto created = co_await target.create_local_entry(fh, kLocalTmpFileOpenFlags, true);
    if (!created) co_return created;
    const auto local = entry.get_local_entry();
    for (std::uint64_t offset = 0; offset < size;) {
        auto bytes = co_await read_range_direct(entry, offset, std::min(kKeepChunk, size - offset));
        VoidResult step;
        if (!bytes) {
            step = std::unexpected(bytes.error());
        } else if (bytes->empty()) {
            step = fail(ErrorKind::InvalidData, "delete " + path + " failed, its content ended early");
        } else {
            auto written = co_await local->write_at(fh, *bytes, offset);
            if (!written) step = std::unexpected(written.error());
            else offset += *written;
        }
        if (!step) {
            co_await discard_local_copy(entry);
            co_return step;
        }
    }
    for (const auto& each : entries) {
        if (!each->get_local_entry()) each->set_local_entry(local);
    }
    co_return VoidResult{};
}

}  // namespace

Task<Result<bool>> keep_stored_content_for_handles(const Entry& entry) {
    const auto storage = entry.get_api();
    // Reads of a stored file whose storage keeps no open object come from
    // the storage: they would fail once it is gone.
    if (entry.get_local_entry() || entry.get_linked_entry() || entry.get_inline_content() ||
        storage->storage_kind() != 1 || storage->supports_random_write()) {
        co_return false;
    }
    const auto handles = open_handles_of(entry);
    if (handles.empty()) co_return false;
    std::vector<EntryPtr> entries = open_entries_of(entry);
    entries.push_back(std::make_shared<Entry>(entry));
    auto kept = co_await keep_content_for_handles(entry, entries, handles.front());
    if (!kept) co_return std::unexpected(kept.error());
    co_return true;
}

namespace {

// The version of a stored file that its landed upload was to replace,
// where the delete comes before the upload's completion: the upload gave
// the entry the id of its own object (which the shadow's delete removes),
// and the old version still lies under the file's name.
Task<void> delete_replaced_version(const Entry& entry) {
    Entry target = entry;
    const auto old = target.take_shadow_id();
    if (!old || *old == entry.get_id()) co_return;
    const auto storage = entry.get_api();
    const Entry stored = Entry::make(EntryAttr::make(*old, entry.get_name(), FileType::RegularFile), *storage);
    auto deleted = co_await storage->delete_entry(stored, true);
    if (!deleted) {
        TV_WARN(kLogTarget, "delete of {}: its old version at {} was not deleted: {}", entry.get_path(), *old,
                deleted.error().diagnostic());
    }
}

// The name of a file still open goes now; what its handles read and write
// stays until the last of them closes. A local temporary file stays (its
// cloud object, when there is one, goes); a file without one goes at its
// storage, whose open handles keep it (a local folder's file is unlinked).
Task<VoidResult> unlink_open_file(const Entry& entry, bool permanently) {
    auto kept = co_await keep_stored_content_for_handles(entry);
    if (!kept) co_return std::unexpected(kept.error());
    std::vector<EntryPtr> entries = open_entries_of(entry);
    entries.push_back(std::make_shared<Entry>(entry));
    const std::uint64_t size = entry.get_size();
    VoidResult deleted;
    if (const auto local = entry.get_local_entry()) {
        if (local->has_shadow()) {
            deleted = co_await entry.get_api()->delete_entry(entry, permanently);
            if (deleted) co_await delete_replaced_version(entry);
        }
    } else if (!entry.get_linked_entry()) {
        deleted = co_await entry.get_api()->delete_entry(entry, permanently);
        if (deleted) dir_cache().remove_cached_ancestor_listings(VPath(entry.get_path()));
    }
    if (!deleted) co_return deleted;
    // Its handles read and write through their own descriptors from now on.
    // The id goes too: listings merge children by id, and a new file under
    // the same name (the same id, where ids are paths) must not be taken
    // for this one.
    const std::string unlinked_id = entry.get_id() + "#unlinked-" + new_uuid_text();
    for (const auto& each : entries) {
        each->set_size(size);
        each->set_shared_flag(FlagCell::Unlinked, true);
        each->set_id(unlinked_id);
    }
    co_return deleted;
}

// An upload that stored the file's content before this delete, and whose
// completion waits for the entry: its object, where it lies, goes with the
// file. The one the shadow's delete has just removed is not asked again.
Task<void> delete_uploaded_object(const Entry& entry, bool shadow_deleted) {
    Entry target = entry;
    const auto uploaded = target.take_uploaded_id();
    if (shadow_deleted) co_await delete_replaced_version(entry);
    if (!uploaded || (shadow_deleted && *uploaded == entry.get_id())) co_return;
    auto deleted = co_await entry.get_api()->delete_by_id(*uploaded, true);
    if (!deleted) {
        TV_DEBUG(kLogTarget, "delete of {}: the upload at {} was not deleted: {}", entry.get_path(), *uploaded,
                 deleted.error().diagnostic());
    }
}

}  // namespace

std::vector<std::uint64_t> open_handles_of(const Entry& entry) {
    std::vector<std::uint64_t> handles;
    fh_table().for_each([&](std::uint64_t fh, const OpenFile& row) {
        if (open_stored_file(row, entry)) handles.push_back(fh);
    });
    return handles;
}

bool opened_on_left_file(const Entry& entry) {
    bool opened = false;
    fh_table().for_each([&](std::uint64_t, const OpenFile& row) {
        const auto file = open_stored_file(row, entry);
        if (file && (file->shares_state_with(entry) || file->get_shared_flag(FlagCell::Unlinked))) opened = true;
    });
    return opened;
}

Task<void> discard_local_copy(const Entry& entry) {
    const auto local = entry.get_local_entry();
    if (!local) co_return;
    auto removed = co_await local->remove({}, false);
    if (!removed) {
        TV_WARN(kLogTarget, "local copy of {} not removed: {}", entry.get_path(),
                removed.error().diagnostic());
    }
    Entry target = entry;
    target.clear_local_entry();
    target.set_shared_flag(FlagCell::Modified, false);
    // Reads go to the storage's content again, whole.
    target.clear_download_size();
    remove_downloader(entry);
}

Task<VoidResult> close_entry_handle(const Entry& entry, std::uint64_t fh) {
    const auto storage = entry.get_api();
    if (storage->storage_kind() == 1 && entry.is_file()) release_downloader(entry);
    co_return co_await storage->close_file(entry, fh);
}

Task<VoidResult> close_entry_file(const Entry& entry, std::uint64_t fh) {
    VoidResult first;
    if (const auto local = entry.get_local_entry()) {
        auto closed = co_await local->close(fh);
        if (!closed && first) first = closed;
    } else if (const auto temporary = provider::built_in_storages().local_folders();
               temporary && entry.get_api()->storage_kind() == 1 && !entry.get_linked_entry() &&
               !entry.get_crypt_context()) {
        // A local copy dropped while this handle was being opened (a failed
        // copy settled at another handle's last close) had a descriptor
        // opened for it already; left open, it would keep the removed
        // file's room in the temporary folder for the process's life.
        // Without such a descriptor the storage answers NotFound.
        co_await temporary->close_file(entry, fh);
    }
    if (const auto linked = entry.get_linked_entry()) {
        // As it was opened: with its local copy when it has one.
        auto closed = co_await close_entry_file(*linked, fh);
        if (!closed && first) first = closed;
    }
    auto closed = co_await close_entry_handle(entry, fh);
    if (!closed && first) first = closed;
    co_return first;
}

Task<Result<bool>> flush_entry_file(const Entry& entry, std::uint64_t fh) {
    if (entry.get_shared_flag(FlagCell::WriteFailed)) {
        // The first failure tells the writer why (a full disk stays ENOSPC).
        if (auto kept = entry.get_write_failure()) co_return std::unexpected(std::move(*kept));
        co_return fail(io_error_from_errno(EIO, "commit " + entry.get_path() + " failed, an earlier write to it failed"));
    }
    if (!entry.is_modified()) co_return false;
    const auto local = entry.get_local_entry();
    const Entry& target = local ? *local->entry() : entry;
    const auto storage = target.get_api();
    auto flushed = co_await storage->flush_file(target, fh);
    if (!flushed) {
        mark_write_failed(entry, flushed.error());
        co_return std::unexpected(flushed.error());
    }
    Entry cleared = entry;
    cleared.set_shared_flag(FlagCell::Modified, false);
    // An unlinked file's bytes are on disk for its handles, and for no one else.
    co_return !entry.get_shared_flag(FlagCell::Unlinked);
}

Task<VoidResult> delete_entry(const Entry& entry, bool permanently) {
    const std::string path = entry.get_path();
    if (!entry.is_file()) co_await close_handles(entry, path, fh_table().remove_by_path(path));
    // Opens of a file hold the same lock (open_file of vfs/fs) until their
    // handle is in the table: a file is either open here, and keeps its
    // content for that handle, or gone before the open starts, which then
    // fails; never deleted under an open that goes on to read it.
    auto guard = co_await entry.operation_lock().lock();
    // Handles of this path may belong to an earlier file unlinked while
    // open: only this entry's own count.
    if (entry.is_file() && !open_handles_of(entry).empty()) {
        co_return co_await unlink_open_file(entry, permanently);
    }
    VoidResult deleted;
    if (const auto local = entry.get_local_entry()) {
        // What was read of the stored content is kept under the path, which
        // another file may take next.
        remove_downloader(entry);
        std::vector<std::uint64_t> no_handles;
        deleted = co_await local->remove(std::move(no_handles), true);
        Entry target = entry;
        target.clear_local_entry();
        if (deleted) co_await delete_uploaded_object(entry, local->has_shadow());
    } else if (!entry.get_linked_entry()) {
        remove_downloader(entry);
        const auto storage = entry.get_api();
        deleted = co_await storage->delete_entry(entry, permanently);
        // The folders above may still list the entry: they are fetched again.
        if (deleted) dir_cache().remove_cached_ancestor_listings(VPath(path));
    }
    if (deleted && entry.is_file()) {
        // Whoever found the entry before it went opens nothing: an open
        // would read a storage that no longer holds it (or never did).
        Entry gone = entry;
        gone.set_shared_flag(FlagCell::Deleted, true);
    }
    co_return deleted;
}

}  // namespace cloudapi::vfs::entry
