#include "vfs/entry/write.hpp"

#include <utility>

#include "vfs/provider/api.hpp"
#include "vfs/local_tmp_file.hpp"
#include "vfs/upload_queue.hpp"
#include "kit/logging/logging.hpp"
#include "kit/async_mutex.hpp"
#include "vfs/entry/log_target.hpp"

namespace cloudapi::vfs::entry {

using kit::ErrorKind;
using kit::Result;
using kit::fail;
using kit::Task;
using kit::VoidResult;
using kit::filetime_now;

namespace {


// Attaches the temporary file of a first local change, under the entry's
// attach lock so that overlapping first changes make one file. The shadow
// id and the upload name are kept from before the change.
Task<VoidResult> attach_local_file(const Entry& entry, std::uint64_t fh) {
    auto guard = co_await entry.local_entry_lock().lock();
    if (entry.get_local_entry()) co_return VoidResult{};
    Entry target = entry;
    target.ensure_shadow_id();
    target.ensure_upload_name();
    co_return co_await target.create_local_entry(fh, kLocalTmpFileOpenFlags, true);
}

// The local copy a change goes to, attached first where the storage cannot
// write in place; none where it can and the file has no copy. Read once, so
// that a completion letting the copy go between a check and the change
// sends the change to the copy (which refuses it, and the change goes
// again), never to a storage that cannot take it.
Task<Result<std::shared_ptr<LocalTmpFile>>> copy_to_change(const Entry& entry, std::uint64_t fh,
                                                           std::string_view change) {
    auto local = entry.get_local_entry();
    if (local || entry.get_api()->supports_random_write()) co_return local;
    auto attached = co_await attach_local_file(entry, fh);
    if (!attached) {
        TV_ERROR(kLogTarget, "create local file of {} from {} error {} fh={} openflags={}", entry.get_path(), change,
                 attached.error().diagnostic(), fh, kLocalTmpFileOpenFlags);
        co_return std::unexpected(attached.error());
    }
    TV_DEBUG(kLogTarget, "create local file of {} from {} success fh={} openflags={}", entry.get_path(), change, fh,
             kLocalTmpFileOpenFlags);
    local = entry.get_local_entry();
    if (!local) co_return fail(ErrorKind::LocationChanged, "the local copy of " + entry.get_path() + " went as it was made");
    co_return local;
}

// A write or cut that met a local copy an upload's completion was letting
// go goes again once the completion is done with it (it lets go under the
// entry's local-copy lock): then the copy is gone, and the next attempt
// makes another over the stored content, or it stayed, and the next one
// writes into it. Rarely more than one more attempt.
constexpr int kLetGoAttempts = 4;

Task<void> wait_until_let_go(const Entry& entry) {
    auto guard = co_await entry.local_entry_lock().lock();
}

}  // namespace

Task<Result<std::uint64_t>> entry_write(const Entry& entry, std::uint64_t fh,
                                        std::span<const std::uint8_t> data, std::uint64_t offset) {
    if (offset == kAppendOffset) offset = entry.get_size();
    Result<std::uint64_t> written;
    for (int attempt = 0; attempt < kLetGoAttempts; ++attempt) {
        auto local = co_await copy_to_change(entry, fh, "write");
        if (!local) {
            written = std::unexpected(local.error());
        } else if (*local) {
            written = co_await (*local)->write_at(fh, data, offset);
        } else {
            written = co_await entry.get_api()->write(entry, fh, offset, data);
        }
        if (written || written.error().kind() != ErrorKind::LocationChanged) break;
        co_await wait_until_let_go(entry);
    }
    if (!written) co_return written;
    const std::uint64_t end = offset + *written;
    Entry target = entry;
    if (entry.get_size() < end) target.set_size(end);
    // A write moves the modification time, as on any file system; the
    // storage's own time replaces it once the content is stored there.
    target.set_times(std::nullopt, filetime_now());
    co_return written;
}

Task<VoidResult> entry_truncate(const Entry& entry, std::uint64_t fh, std::uint64_t size,
                                std::uint32_t flags) {
    VoidResult cut;
    for (int attempt = 0; attempt < kLetGoAttempts; ++attempt) {
        auto local = co_await copy_to_change(entry, fh, "truncate");
        if (!local) {
            cut = std::unexpected(local.error());
        } else if (*local) {
            cut = co_await (*local)->truncate_at(fh, size, flags);
        } else {
            cut = co_await entry.get_api()->truncate(entry, fh, size, flags);
        }
        if (cut || cut.error().kind() != ErrorKind::LocationChanged) break;
        co_await wait_until_let_go(entry);
    }
    if (!cut) co_return cut;
    Entry target = entry;
    target.set_size(size);
    target.set_times(std::nullopt, filetime_now());
    co_return cut;
}

void mark_modified(const Entry& entry) {
    Entry target = entry;
    if (target.raise_shared_flag(FlagCell::Modified)) {
        upload_queue().remove_tasks_of_entry(target.get_id(), true);
    }
    target.clear_hashes();
}

void mark_write_failed(const Entry& entry, const CoreError& failure) {
    if (const auto local = entry.get_local_entry(); local && local->holds_unstored_content()) {
        local->note_kept_failure();
        return;
    }
    mark_copy_failed(entry, failure);
}

void mark_copy_failed(const Entry& entry, const CoreError& failure) {
    Entry target = entry;
    target.keep_write_failure(failure);
    if (target.raise_shared_flag(FlagCell::WriteFailed)) {
        upload_queue().remove_tasks_of_entry(target.get_id(), true);
    }
}

void set_upload_info_string(const Entry& entry, std::string_view text, bool save) {
    Entry target = entry;
    target.set_optional_text(TextCell::UploadInfo, text);
    if (save) upload_queue().save_upload_info(target.get_id());
}

}  // namespace cloudapi::vfs::entry
