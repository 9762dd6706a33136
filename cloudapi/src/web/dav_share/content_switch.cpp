#include "web/dav_share/content_switch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kit/async_mutex.hpp"
#include "kit/filetime.hpp"
#include "kit/logging/logging.hpp"
#include "kit/runtime.hpp"
#include "kit/text_forms.hpp"
#include "settings/system_settings.hpp"
#include "transfers/queue/add_upload.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "vfs/entry/close_delete.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/fh_table.hpp"
#include "vfs/local_tmp_file.hpp"
#include "vfs/provider/api.hpp"
#include "vfs/provider/built_in_storages.hpp"
#include "web/dav_share/staging_file.hpp"
#include "web/dav_share/log_target.hpp"

namespace cloudapi::web::dav_share {

using kit::ErrorKind;
using kit::Result;
using kit::fail;
using kit::filetime_now;
using kit::io_error_from_errno;
using kit::spawn_blocking;
using settings::get_system_settings;
using transfers::queue::add_upload_task_and_save;
using transfers::queue::transfer_queue;
using vfs::FilledRanges;
using vfs::entry::EntryAttr;
using vfs::entry::FlagCell;
using vfs::entry::new_uuid_text;

namespace {


// The staged body under a new name of the temporary folder, synced: a link
// to the same bytes where it can, else a copy.
Result<std::string> fresh_copy_of(const StagingFile& staged) {
    const std::filesystem::path folder = get_system_settings().temp_file_location;
    const std::filesystem::path copy = std::filesystem::absolute(folder).lexically_normal() / new_uuid_text();
    if (::link(staged.path().c_str(), copy.c_str()) != 0) {
        std::error_code error;
        std::filesystem::copy_file(staged.path(), copy, error);
        if (error) return fail(io_error_from_errno(error.value(), "copy the body to " + copy.string()));
    }
    const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(copy.c_str());
        return fail(io_error_from_errno(err, "sync " + copy.string()));
    }
    ::close(fd);
    return copy.string();
}

// Whether a handle still reads the local copy: it opened that version.
bool still_read(const std::shared_ptr<vfs::LocalTmpFile>& copy) {
    bool read = false;
    vfs::fh_table().for_each([&](std::uint64_t, const vfs::OpenFile& row) { read = read || row.opened_copy == copy; });
    return read;
}

}  // namespace

bool switches_content(const Entry& entry) {
    const auto storage = entry.get_api();
    return entry.is_file() && storage && !storage->is_local() && !entry.get_crypt_context() &&
           !entry.get_decrypted_view();
}

Task<VoidResult> switch_in_content(EntryPtr entry, std::shared_ptr<StagingFile> staged, ProcessInfo process) {
    auto job = [staged] { return fresh_copy_of(*staged); };
    auto copy = co_await spawn_blocking(std::move(job));
    if (!copy) co_return std::unexpected(std::move(copy.error()));
    const auto local_folders = vfs::provider::built_in_storages().local_folders();
    auto loaded = co_await local_folders->load_tmp_local_file(*copy);
    if (!loaded) {
        ::unlink(copy->c_str());
        co_return std::unexpected(std::move(loaded.error()));
    }
    std::shared_ptr<vfs::LocalTmpFile> old;
    std::shared_ptr<vfs::LocalTmpFile> fresh;
    {
        auto guard = co_await entry->local_entry_lock().lock();
        old = entry->get_local_entry();
        Entry target = *entry;
        // Content at the storage (the whole file, or the version below a
        // copy written over it) is replaced there by the upload, as a
        // write through a handle would: the copy stands in for that object,
        // every byte of it written.
        if (!old || old->has_shadow()) {
            target.ensure_shadow_id();
            target.ensure_upload_name();
            FilledRanges whole;
            if (staged->size() > 0) whole.emplace_back(0, staged->size() - 1);
            fresh = vfs::new_local_tmp_file(std::move(*loaded), std::move(whole), target);
        } else {
            fresh = vfs::new_local_tmp_file(std::move(*loaded), FilledRanges{}, std::nullopt);
        }
        fresh->note_switched_in();
        if (old) old->note_switched_out();
        target.set_local_entry(fresh);
        target.clear_hashes();
        target.set_size(staged->size());
        target.set_shared_flag(FlagCell::WriteFailed, false);
        EntryAttr attr = target.get_attr();
        attr.write_time = filetime_now();
        target.set_attrib(std::move(attr));
    }
    auto recorded = co_await add_upload_task_and_save(transfer_queue(), entry, std::move(process), false);
    fresh->note_committed();
    // Until the new record is on disk the old one names the old copy.
    if (!recorded || !old) co_return recorded;
    // A handle that opened it goes on reading it; its last close deletes it.
    if (still_read(old)) {
        TV_INFO(kLogTarget, "the replaced local copy of {} stays while the file is open",
                kit::debug_quoted(entry->get_path()));
        co_return recorded;
    }
    std::vector<std::uint64_t> no_handles;
    auto removed = co_await old->remove(std::move(no_handles), false);
    if (!removed) {
        TV_WARN(kLogTarget, "the replaced local copy of {} was not deleted: {}", kit::debug_quoted(entry->get_path()),
                removed.error().diagnostic());
    }
    co_return recorded;
}

}  // namespace cloudapi::web::dav_share
