#include "vfs/fs/file_handles.hpp"

#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "vfs/change_events.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/close_delete.hpp"
#include "vfs/entry/listing.hpp"
#include "vfs/entry/opened_version.hpp"
#include "vfs/entry/read.hpp"
#include "vfs/entry/write.hpp"
#include "vfs/local_tmp_file.hpp"
#include "vfs/fs/process_log.hpp"
#include "vfs/fs_listing.hpp"
#include "kit/globalvars.hpp"
#include "kit/logging/logging.hpp"
#include "kit/run_to_end.hpp"
#include "vfs/upload_queue.hpp"
#include "kit/text_forms.hpp"
#include "kit/utf8.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"
#include "vfs/fs/log_target.hpp"

namespace cloudapi::vfs::fs {

using entry::EntryAttr;
using entry::remove_downloader;

using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::current_process_id;
using kit::debug_quoted;
using kit::fail;
using kit::io_error_from_errno;
using kit::run_to_end;
using kit::utf8_lossy;
using entry::Entry;
using entry::EntryPtr;
using entry::FlagCell;
using entry::close_entry_file;
using entry::debug_text;
using entry::discard_local_copy;
using entry::entry_truncate;
using entry::fetch_subfiles;
using entry::flush_entry_file;
using entry::let_go_of_opened_version;
using entry::mark_modified;
using entry::mark_write_failed;
using entry::open_entry_for_read;
using entry::open_handles_of;
using provider::debug_text;

namespace {


VoidResult check_black_list(VirtualFileSystem& fs, const ProcessInfo& process) {
    if (process.pid == current_process_id()) return {};
    const auto black_list = get_process_black_list();
    if (black_list.empty()) return {};
    const std::string exe = get_process_name(fs, process);
    if (matching_black_list_item(exe, black_list)) {
        return fail(ErrorKind::PermissionDenied,
                    "process " + debug_quoted(exe) + " is not allowed to open file");
    }
    return {};
}

// After the last handle of a file closed: an unlinked file's local copy
// goes, and so does a failed one, whose entry then takes the attributes
// its storage lists, so that it shows the storage's content again.
//
// A file may be opened again while this runs (the kernel sends the release
// of the failed writer's handle after close(2) has returned): the storage's
// attributes are fetched before the copy goes, so that there is no time in
// which the entry has neither the copy nor the stored size, and a
// downloader made in the moment between (for the failed copy's size, which
// asks the storage for bytes it does not have) is dropped after.
Task<void> settle_last_close(VirtualFileSystem& fs, const Entry& entry) {
    const bool unlinked = entry.get_shared_flag(FlagCell::Unlinked);
    const bool failed = entry.get_shared_flag(FlagCell::WriteFailed);
    if (!unlinked && !failed) co_return;
    if (!open_handles_of(entry).empty()) co_return;
    std::optional<EntryAttr> stored;
    if (!unlinked) {
        if (const auto parent = entry.get_parent()) {
            auto listed = co_await fetch_subfiles(*parent);
            if (listed) {
                for (const auto& child : *listed) {
                    if (child->get_qualified_id() == entry.get_qualified_id()) stored = child->get_attr();
                }
            }
        }
        // Opened again while the listing came: the last of those handles
        // settles it.
        if (!open_handles_of(entry).empty()) co_return;
    }
    co_await discard_local_copy(entry);
    if (unlinked) {
        // An encrypted file's stored file went with it: the copy its
        // handles read goes with their last one.
        const auto context = entry.get_crypt_context();
        if (context && context->base_entry.get_shared_flag(FlagCell::Unlinked) &&
            open_handles_of(context->base_entry).empty()) {
            co_await discard_local_copy(context->base_entry);
        }
        co_return;
    }
    Entry target = entry;
    target.set_shared_flag(FlagCell::WriteFailed, false);
    target.clear_write_failure();
    if (stored) target.set_attrib(*stored);
    remove_downloader(entry);
    fs.dir_cache.remove_cached_ancestor_listings(VPath(entry.get_path()));
}

}  // namespace

void insert_into_fh_table(VirtualFileSystem& fs, std::uint64_t fh, ProcessInfo process,
                          EntryPtr entry) {
    fs.fh_table.insert(fh, OpenFile{std::move(process), std::move(entry)});
}

Result<OpenFile> find_entry_by_fh(VirtualFileSystem& fs, std::uint64_t fh) {
    return fs.fh_table.find(fh);
}

Result<std::string> get_path_by_fh(VirtualFileSystem& fs, std::uint64_t fh) {
    auto row = fs.fh_table.lookup(fh);
    if (!row) return fail(ErrorKind::NotFound, "fh " + std::to_string(fh) + " not found");
    return row->entry->get_path();
}

std::vector<std::uint64_t> remove_fhs_by_path(VirtualFileSystem& fs, std::string_view path) {
    return fs.fh_table.remove_by_path(path);
}

namespace {

// An open by path looks its path up at most this often: each new look-up
// follows a change that took the file it found out of the tree meanwhile.
constexpr int kOpenLookUps = 8;

// open_file's steps. With `listed_only`, an entry that left the tree while
// the open waited for its turn (a rename put another file at its name, or
// it was unlinked) is not opened: none.
Task<Result<std::optional<std::uint64_t>>> open_entry(VirtualFileSystem& fs, ProcessInfo process,
                                                      EntryPtr entry, std::uint32_t flags, bool listed_only) {
    if (!entry->is_file()) {
        co_return fail(ErrorKind::IsADirectory,
                       "can't open a directory as file " + debug_quoted(entry->get_path()));
    }
    if (auto allowed = check_black_list(fs, process); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    // A delete of the file waits for this open to be in the table, or this
    // open for that delete (delete_entry of vfs/entry): its handle either
    // keeps the content, or is never given out for a file that is gone.
    auto guard = co_await entry->operation_lock().lock();
    if (entry->get_shared_flag(FlagCell::Deleted)) {
        co_return fail(ErrorKind::NotFound, "open " + debug_quoted(entry->get_path()) + " failed, the file was deleted");
    }
    if (listed_only && entry->get_shared_flag(FlagCell::Unlinked)) co_return std::nullopt;
    const std::uint64_t fh = fs.next_fh();
    auto opened = co_await open_entry_for_read(*entry, fh, flags);
    if (!opened) co_return std::unexpected(opened.error());
    insert_into_fh_table(fs, fh, std::move(process), std::move(entry));
    co_return fh;
}

}  // namespace

Task<Result<std::uint64_t>> open_file(VirtualFileSystem& fs, ProcessInfo process, EntryPtr entry,
                                      std::uint32_t flags) {
    auto fh = co_await open_entry(fs, std::move(process), std::move(entry), flags, false);
    if (!fh) co_return std::unexpected(fh.error());
    co_return **fh;
}

Task<Result<std::pair<std::uint64_t, EntryPtr>>> open_found_file(VirtualFileSystem& fs, ProcessInfo process,
                                                                 std::string path, EntryPtr found,
                                                                 std::uint32_t flags) {
    // The look-up and the open's turn are apart: a rename over the file in
    // between gives its name to another file, whose open is the one the
    // caller asked for (the old file's content may be gone already).
    bool listed_only = true;
    for (int look_up = 1;; ++look_up) {
        if (!found->is_file()) {
            co_return fail(ErrorKind::IsADirectory, "can't open a directory as file " + debug_quoted(path));
        }
        auto fh = co_await open_entry(fs, process, found, flags, listed_only && look_up < kOpenLookUps);
        if (!fh) co_return std::unexpected(fh.error());
        if (*fh) co_return std::pair{**fh, std::move(found)};
        auto again = co_await find_by_path_default(fs, path);
        if (!again) co_return std::unexpected(again.error());
        // Still the path's entry (a listing not told yet): opened as it is.
        listed_only = !(*again)->shares_state_with(*found);
        found = std::move(*again);
    }
}

Task<Result<std::pair<std::uint64_t, EntryPtr>>> open_file_by_path(VirtualFileSystem& fs,
                                                                   ProcessInfo process,
                                                                   std::string path,
                                                                   std::uint32_t flags) {
    log_operation_by_process(fs, "open_file", process, {path}, std::nullopt, true);
    auto found = co_await find_by_path_default(fs, path);
    if (!found) co_return std::unexpected(found.error());
    co_return co_await open_found_file(fs, std::move(process), std::move(path), std::move(*found), flags);
}

namespace {

// The handles whose close runs: a second close of one handle finds none,
// as it would once the row is gone.
class ClosingHandles {
public:
    bool claim(std::uint64_t fh) {
        std::lock_guard guard(mutex_);
        return handles_.insert(fh).second;
    }
    void release(std::uint64_t fh) {
        std::lock_guard guard(mutex_);
        handles_.erase(fh);
    }

private:
    std::mutex mutex_;
    std::unordered_set<std::uint64_t> handles_;
};

ClosingHandles& closing_handles() {
    static ClosingHandles handles;
    return handles;
}

CoreError no_row_to_close(std::uint64_t fh) {
    return CoreError(ErrorKind::NotFound,
                     "close file fh " + std::to_string(fh) + ": remove from fhtable failed");
}

// The close itself. The row stays in the table until the upload is
// recorded: a file that is listed as open until then is never taken for a
// closed one whose content is safe.
Task<VoidResult> close_to_end(VirtualFileSystem& fs, std::uint64_t fh, std::uint32_t upload_now_code,
                              bool notify_drives) {
    if (!closing_handles().claim(fh)) co_return fail(no_row_to_close(fh));
    auto row = fs.fh_table.lookup(fh);
    if (!row) {
        closing_handles().release(fh);
        co_return fail(no_row_to_close(fh));
    }
    const EntryPtr entry = row->entry;
    VoidResult outcome;
    if (entry->is_file()) {
        outcome = co_await commit_file(fs, entry, fh, row->process, upload_now_code == kUploadNowCode,
                                       notify_drives);
        if (!outcome) {
            TV_ERROR(kLogTarget, "close file fh {} of {} failed {}", fh,
                     debug_quoted(entry->get_path()), outcome.error().diagnostic());
        }
    }
    // A delete may have taken the row meanwhile; the entry's open file is
    // still this close's to end.
    fs.fh_table.remove(fh);
    closing_handles().release(fh);
    auto closed = co_await close_entry_file(*entry, fh);
    co_await let_go_of_opened_version(*row, fh);
    if (entry->is_file()) co_await settle_last_close(fs, *entry);
    if (!outcome) co_return outcome;
    co_return closed;
}

}  // namespace

Task<VoidResult> close_file_handle(VirtualFileSystem& fs, std::uint64_t fh,
                                   std::uint32_t upload_now_code, bool notify_drives) {
    // Once begun, a close runs to its end whatever its caller does: a
    // client that gives up on the call must not leave written content
    // without its upload.
    co_return co_await run_to_end(close_to_end(fs, fh, upload_now_code, notify_drives));
}

Task<VoidResult> commit_file(VirtualFileSystem& fs, const EntryPtr& entry, std::uint64_t fh,
                             const ProcessInfo& process, bool upload_now,
                             std::optional<bool> notify_drives) {
    // A handle that neither wrote nor cut a copy standing in for stored
    // content commits nothing: the close of a reader (or of an upload's
    // read) while another handle's writes are under way must not take them
    // for content closed into the copy, which a failed write would keep.
    const auto opened_copy = entry->get_local_entry();
    if (opened_copy && opened_copy->has_shadow() && !opened_copy->written_through(fh)) co_return VoidResult{};
    auto flushed = co_await flush_entry_file(*entry, fh);
    // A copy that could not be committed is not what was written: nothing
    // is queued, the storage keeps the content it has. A copy that holds
    // the only content there is (see mark_write_failed) keeps its upload
    // whatever failed, and the failure is reported once.
    const auto local = entry->get_local_entry();
    const bool kept = local && !entry->get_shared_flag(FlagCell::WriteFailed) &&
                      !entry->get_shared_flag(FlagCell::Unlinked);
    const bool failed_before = kept && local->take_kept_failure();
    VoidResult recorded;
    if ((flushed && *flushed) || (kept && (!flushed || failed_before))) {
        if (notify_drives) co_await announce_change(fs, ChangeEvent::created(entry->get_path(), false), *notify_drives);
        // The record is on disk before the commit returns: a crash right
        // after must not let the next start take the content for junk.
        recorded = co_await upload_queue().add_upload_and_save(entry, process, upload_now);
        if (local) local->note_committed();
    }
    // A content whose upload is not recorded could be lost to a crash: the
    // writer hears of it, whatever else went well.
    if (!recorded) co_return recorded;
    if (!flushed) co_return std::unexpected(flushed.error());
    if (failed_before) {
        co_return fail(io_error_from_errno(EIO, "commit " + entry->get_path() +
                                                    " failed, an earlier write to it failed"));
    }
    co_return VoidResult{};
}

Task<VoidResult> truncate_by_fh(VirtualFileSystem& fs, std::uint64_t fh, std::uint64_t size) {
    auto row = fs.fh_table.find(fh);
    if (!row) co_return std::unexpected(row.error());
    if (row->entry->get_size() == size) co_return VoidResult{};
    auto cut = co_await entry_truncate(*row->entry, fh, size, 0);
    if (!cut) {
        mark_write_failed(*row->entry, cut.error());
        co_return cut;
    }
    mark_modified(*row->entry);
    co_return cut;
}

std::map<std::uint64_t, std::string> list_open_files(VirtualFileSystem& fs, bool include_dirs) {
    struct Row {
        std::uint64_t fh;
        ProcessInfo process;
        std::string path;
    };
    std::vector<Row> rows;
    fs.fh_table.for_each([&](std::uint64_t fh, const OpenFile& row) {
        if (include_dirs || row.entry->is_file()) {
            rows.push_back(Row{fh, row.process, row.entry->get_path()});
        }
    });
    std::map<std::uint64_t, std::string> table;
    for (const auto& row : rows) {
        table[row.fh] = "process: " + debug_text(row.process) +
                        " process:" + get_process_name(fs, row.process) +
                        " path:" + debug_quoted(row.path);
    }
    return table;
}

std::map<std::string, std::string> paths_by_file_name(const std::vector<std::string>& paths) {
    std::map<std::string, std::string> names;
    for (const auto& path : paths) {
        const VPath parsed(path);
        if (parsed.is_root() || parsed.file_name() == "..") continue;
        names[utf8_lossy(parsed.file_name())] = path;
    }
    return names;
}

}  // namespace cloudapi::vfs::fs
