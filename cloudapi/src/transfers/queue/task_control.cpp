#include "transfers/queue/task_control.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "vfs/entry/attached.hpp"
#include "vfs/entry/close_delete.hpp"
#include "vfs/provider/api.hpp"
#include "vfs/fh_table.hpp"
#include "vfs/local_tmp_file.hpp"
#include "kit/logging/logging.hpp"
#include "settings/system_settings.hpp"
#include "transfers/queue/temp_files.hpp"
#include "transfers/queue/upload_hand_off.hpp"
#include "kit/runtime.hpp"
#include "transfers/queue/log_target.hpp"

namespace cloudapi::transfers::queue {

using kit::Task;
using kit::spawn_blocking;
using kit::transfer_runtime;
using settings::get_system_settings;
using vfs::fh_table;
using vfs::entry::EntryPtr;
using vfs::entry::FlagCell;
using vfs::entry::open_handles_of;
using vfs::entry::remove_downloader;

namespace {


struct OwnerListenerSlot {
    std::mutex mutex;
    TaskOwnerListener listener;
};

OwnerListenerSlot& owner_listener_slot() {
    static OwnerListenerSlot slot;
    return slot;
}

// Deletes the temporary file of an upload that never got an entry. Only a
// queue temporary file inside the temporary folder is deleted: the path
// comes from the store and must not steer a delete elsewhere.
Task<void> delete_task_temp_file(std::string path) {
    const std::filesystem::path folder = get_system_settings().temp_file_location;
    if (!is_temp_file_in(path, folder)) {
        TV_WARN(kLogTarget, "cancelled transfer task keeps {}: not a temporary file", path);
        co_return;
    }
    auto job = [path] {
        std::error_code error;
        std::filesystem::remove(path, error);
        return error;
    };
    const std::error_code error = co_await spawn_blocking(std::move(job));
    if (error) {
        TV_ERROR(kLogTarget, "error delete tempfile in cancelling transfer task {}", error.message());
    }
}

// The entry lets go of its local copy: the handles open on its path are
// closed on the copy, which is deleted when asked, and reads of the entry
// go to the storage's copy again.
Task<void> let_go_of_local_copy(const EntryPtr& entry, bool delete_copy) {
    const auto local = entry->get_local_entry();
    if (!local) co_return;
    std::vector<std::uint64_t> handles = fh_table().handles_of_path(entry->get_path());
    if (delete_copy) {
        auto removed = co_await local->remove(std::move(handles), false);
        if (!removed) {
            TV_ERROR(kLogTarget, "error delete tempfile in cancelling transfer task {}",
                     removed.error().diagnostic());
        }
    } else {
        for (const std::uint64_t fh : handles) {
            auto closed = co_await local->close(fh);
            if (!closed) TV_WARN(kLogTarget, "close of a lost local copy: {}", closed.error().diagnostic());
        }
    }
    entry->clear_download_size();
    entry->clear_local_entry();
    remove_downloader(*entry);
}

// The written content of a cancelled upload goes with it: the entry has left
// the path index and its folder's cached listing, so nothing would reach the
// temporary file any more, and without a record the next start would delete
// it as junk under an entry that still points to it. A file removed while
// still open is the exception: its copy is all its handles can read, and it
// goes at their last close.
Task<void> release_written_content(const EntryPtr& entry) {
    if (!entry->get_local_entry()) co_return;
    if (entry->get_shared_flag(FlagCell::Unlinked) && !open_handles_of(*entry).empty()) co_return;
    co_await let_go_of_local_copy(entry, true);
}

Task<void> cancel_task(TransferTaskPtr task, bool abort_job) {
    if (abort_job) task->abort_task_handle();
    if (const EntryPtr entry = task->get_task_entry()) {
        if (const auto hand_off = get_upload_hand_off())
            (void)co_await hand_off->complete_upload_and_update_cache(entry, false);
        co_await release_written_content(entry);
    } else {
        const auto [kind, record] = task->get_kind_and_record();
        if (kind == TaskKind::Upload && record.source.kind == UploadSource::SourcePath)
            co_await delete_task_temp_file(record.source.value);
    }
    task->set_task_status(TaskStatus::Cancel);
}

// Keeps the listener alive in this frame while its task runs.
Task<void> run_owner_listener(TaskOwnerListener listener, TaskOwner owner, std::string task_path,
                              std::uint64_t size, TaskEnd end) {
    co_await listener(std::move(owner), std::move(task_path), size, end);
}

}  // namespace

Task<void> cancel_transfer_task(TransferTaskPtr task) { co_await cancel_task(std::move(task), true); }

bool ends_when_failed(const TransferTask& task) {
    return task.get_task_kind() == TaskKind::Copy && task.get_upload_record().owner.has_value();
}

Task<void> discard_failed_copy(EntryPtr entry) {
    if (const auto hand_off = get_upload_hand_off())
        (void)co_await hand_off->complete_upload_and_update_cache(entry, false);
    const auto storage = entry->get_api();
    auto discarded = co_await storage->discard_upload(*entry);
    if (!discarded) {
        TV_ERROR(kLogTarget, "failed copy to {} left its partial upload: {}", entry->get_path(),
                 discarded.error().diagnostic());
    }
}

Task<void> cancel_transfer_task_from_job(TransferTaskPtr task) {
    co_await cancel_task(std::move(task), false);
}

Task<void> detach_lost_copy(TransferTaskPtr task) {
    task->set_copy_lost(true);
    const EntryPtr entry = task->get_task_entry();
    // An entry without a copy is not in the tree any more (or never was,
    // restored without it): the tree keeps what it lists.
    if (!entry || !entry->get_local_entry()) co_return;
    if (const auto hand_off = get_upload_hand_off())
        (void)co_await hand_off->complete_upload_and_update_cache(entry, false);
    co_await let_go_of_local_copy(entry, false);
}

void send_finished_upload_events(const std::vector<std::pair<std::string, bool>>& finished) {
    const auto hand_off = get_upload_hand_off();
    if (!hand_off) return;
    for (const auto& [path, own] : finished) hand_off->send_created_event(path, own);
}

void set_task_owner_listener(TaskOwnerListener listener) {
    auto& slot = owner_listener_slot();
    std::lock_guard lock(slot.mutex);
    slot.listener = std::move(listener);
}

void notify_task_owner(TaskOwner owner, std::string task_path, std::uint64_t size, TaskEnd end) {
    TaskOwnerListener listener;
    {
        auto& slot = owner_listener_slot();
        std::lock_guard lock(slot.mutex);
        listener = slot.listener;
    }
    if (!listener) return;
    transfer_runtime().spawn(
        run_owner_listener(std::move(listener), std::move(owner), std::move(task_path), size, end));
}

}  // namespace cloudapi::transfers::queue
