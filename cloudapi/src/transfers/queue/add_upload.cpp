/*
 * Queues the upload of a file that has just been written and saves the queue's record of it. The
 * plain form replaces any earlier task of the entry, gathers what the upload needs from the entry
 * and its local copy, and inserts and publishes a new task. The coroutine form first passes over
 * files that are written in place, then calls the plain form, waits for the save and gives the
 * writer an error when the record was not kept. An encrypted entry is uploaded through its base
 * entry.
 */
#include "transfers/queue/add_upload.hpp"

#include <cerrno>
#include <memory>
#include <string>
#include <variant>

#include "vfs/crypt/crypt_context.hpp"
#include "vfs/local_tmp_file.hpp"
#include "vfs/provider/api.hpp"
#include "kit/logging/logging.hpp"
#include "settings/system_settings.hpp"
#include "transfers/queue/sealed_upload.hpp"
#include "transfers/queue/task_names.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "transfers/queue/log_target.hpp"

namespace cloudapi::transfers::queue {

using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using settings::get_system_settings;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;
using vfs::entry::TextCell;
using vfs::fs::ProcessInfo;

namespace {


// A local folder's file is written in place on its disk: with no local copy
// of its own there is nothing to upload, and that is no error.
bool written_in_place(const Entry& entry) {
    // An encrypted entry is judged by its base entry, which is the one that has the local copy and
    // the storage. A local copy means there is something to upload, even on a local storage.
    // Without any storage the answer is no.
    const auto context = entry.get_crypt_context();
    const Entry& base = context ? context->base_entry : entry;
    if (base.get_local_entry()) return false;
    const auto storage = base.get_api();
    return storage && storage->is_local();
}

// The writer's answer when the record of its upload was not kept: a full
// disk is said so, any other failure is passed on.
CoreError recording_error(const std::string& path, const CoreError& error) {
    const auto* facility = std::get_if<FacilityError>(&error.payload());
    // The code is compared with errno values only for these two kinds, since the same number in
    // another kind of error may mean something else. An Io error with ENOSPC becomes
    // InsufficientStorage, as does one with EDQUOT, a used-up quota; an Io error with EACCES is
    // returned unchanged.
    const bool wrapped = error.kind() == ErrorKind::Io || error.kind() == ErrorKind::KeyValueStoreError;
    const bool full = error.kind() == ErrorKind::InsufficientStorage ||
                      (wrapped && facility != nullptr && (facility->code == ENOSPC || facility->code == EDQUOT));
    if (!full) return error;
    return CoreError(ErrorKind::InsufficientStorage,
                     "the upload of " + path + " could not be recorded: no space left on the disk");
}

}  // namespace

void add_upload_task(TransferManager& manager, const EntryPtr& given, const ProcessInfo& process,
                     bool skip_delay) {
    // For an encrypted entry this becomes a new shared copy of the base entry, which the task can
    // hold on its own. The pointer then differs from the given one, and that difference is what
    // marks the encrypted case further down.
    EntryPtr entry = given;
    if (const auto context = given->get_crypt_context())
        entry = std::make_shared<Entry>(context->base_entry);

    // The earlier task is looked up by the id of the base entry, the same entry the new task is
    // built with, so this must come after the switch above.
    manager.remove_transfer_task(entry->get_id(), false);

    const auto local = entry->get_local_entry();
    if (!local) {
        TV_ERROR(kLogTarget, "add_upload_task error: {}'s localentry is none", entry->get_path());
        return;
    }
    const auto parent = entry->get_parent();
    if (!parent) {
        TV_ERROR(kLogTarget, "add_upload_task error: entry has no parent");
        return;
    }

    // The content is new: whatever resumable state an earlier upload of the
    // entry kept describes other bytes, so the upload starts from nothing.
    entry->clear_optional_text(TextCell::UploadInfo);

    UploadTask record;
    record.source = UploadSource{UploadSource::SourcePath, local->entry()->get_id()};
    record.parent_path = parent->get_path();
    // Set only for an encrypted entry, the one case where the two pointers differ.
    if (entry != given) record.stored_folder = stored_folder_path(*parent);
    record.name = entry->get_name();
    record.size = entry->get_size();
    record.stored_name = entry->get_stored_name_cell();
    record.shadow_id = entry->get_shadow_id();
    record.filled_ranges = local->filled_ranges();

    // A file with an ignored extension still gets a task and a row in the queue; only its status
    // differs.
    const TaskStatus status = is_ignored_extension(get_task_file_name(entry, record.name))
                                  ? TaskStatus::Ignored
                                  : TaskStatus::WaitingforPreprocessing;
    // The delay set by the user applies unless the caller asks to skip it, which gives 0 seconds.
    const std::uint64_t delay = skip_delay ? 0 : get_system_settings().upload_delay_secs;
    auto task = std::make_shared<TransferTask>(process, TaskKind::Upload, std::move(record), entry,
                                               status, delay);
    // Built while the task pointer is still held, as the next line moves it away.
    UploadFileRow row = task->build_upload_file_row();
    manager.insert_transfer_task(std::move(task));
    manager.publish(UploadQueueUpdate{{std::move(row)}, manager.get_task_count()});
}

// The entry and the process are taken by value so that they live through the wait for the save;
// the manager is a reference and must outlive the task.
Task<VoidResult> add_upload_task_and_save(TransferManager& manager, EntryPtr entry, ProcessInfo process,
                                          bool skip_delay) {
    if (written_in_place(*entry)) co_return VoidResult{};
    add_upload_task(manager, entry, process, skip_delay);
    // The save follows the insertion, so the new task is part of what is written. When it fails,
    // the task is not taken out of the queue here; the writer gets the error.
    auto saved = co_await manager.save_changes();
    if (saved) co_return saved;
    TV_ERROR(kLogTarget, "add_upload_task: the upload store of {} was not written: {}",
             entry->get_path(), saved.error().diagnostic());
    co_return fail(recording_error(entry->get_path(), saved.error()));
}

}  // namespace cloudapi::transfers::queue
