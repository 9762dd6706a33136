#include "web/dav_share/content_switch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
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
using vfs::entry::TextCell;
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

// Whether an upload of the entry waits in the queue.
bool upload_queued(const Entry& entry) {
    const std::string id = entry.get_id();
    for (const auto& [key, task] : transfer_queue().snapshot()) {
        const auto queued = task->get_task_entry();
        if (queued && queued->get_id() == id) return true;
    }
    return false;
}

// What a switch changes in the entry, put back when the new version's
// upload could not be recorded: a PUT answered with a failure leaves the
// file as it was.
struct SwitchedOut {
    std::shared_ptr<vfs::LocalTmpFile> copy;
    std::uint64_t size = 0;
    EntryAttr attr;
    vfs::entry::EntryHashes hashes;
    bool write_failed = false;
    std::optional<std::string> stored_name;
    std::optional<std::string> shadow_id;
    bool queued = false;

    static SwitchedOut of(const Entry& entry) {
        return SwitchedOut{entry.get_local_entry(), entry.get_size(), entry.get_attr(), entry.get_hashes(),
                           entry.get_shared_flag(FlagCell::WriteFailed), entry.get_stored_name_cell(),
                           entry.get_shadow_id(), upload_queued(entry)};
    }

    void put_back(Entry entry) const {
        entry.set_local_entry(copy);
        entry.set_size(size);
        entry.set_attrib(attr);
        entry.clear_hashes();
        for (const auto& [kind, text] : hashes) entry.set_hash(kind, text);
        entry.set_shared_flag(FlagCell::WriteFailed, write_failed);
        if (stored_name) entry.set_optional_text(TextCell::StoredName, *stored_name);
        else entry.clear_optional_text(TextCell::StoredName);
        if (shadow_id) entry.set_optional_text(TextCell::ShadowId, *shadow_id);
        else entry.clear_optional_text(TextCell::ShadowId);
    }
};

// Deletes a local copy no handle reads any more; one a handle still reads
// goes at its last close.
Task<void> remove_unread(const EntryPtr& entry, const std::shared_ptr<vfs::LocalTmpFile>& copy) {
    if (still_read(copy)) {
        TV_INFO(kLogTarget, "the replaced local copy of {} stays while the file is open",
                kit::debug_quoted(entry->get_path()));
        co_return;
    }
    std::vector<std::uint64_t> no_handles;
    auto removed = co_await copy->remove(std::move(no_handles), false);
    if (!removed) {
        TV_WARN(kLogTarget, "the replaced local copy of {} was not deleted: {}", kit::debug_quoted(entry->get_path()),
                removed.error().diagnostic());
    }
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
    SwitchedOut before;
    {
        auto guard = co_await entry->local_entry_lock().lock();
        before = SwitchedOut::of(*entry);
        old = before.copy;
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
    auto recorded = co_await add_upload_task_and_save(transfer_queue(), entry, process, false);
    fresh->note_committed();
    if (!recorded) {
        // The store on disk still names the old copy (or no upload): the
        // tree and the queue go back to it, and the new copy goes once no
        // handle opened in the meantime reads it.
        {
            auto guard = co_await entry->local_entry_lock().lock();
            fresh->note_switched_out();
            before.put_back(*entry);
        }
        if (before.queued) {
            transfers::queue::add_upload_task(transfer_queue(), entry, process, false);
        } else {
            transfer_queue().remove_transfer_task(entry->get_id(), false);
        }
        co_await remove_unread(entry, fresh);
        co_return recorded;
    }
    // Until the new record is on disk the old one names the old copy; a
    // handle that opened it goes on reading it, and its last close deletes it.
    if (old) co_await remove_unread(entry, old);
    co_return recorded;
}

}  // namespace cloudapi::web::dav_share
