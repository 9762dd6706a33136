#include "transfers/queue/upload_job.hpp"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <memory>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "vfs/provider/api.hpp"
#include "kit/globalvars.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "vfs/local_tmp_file.hpp"
#include "kit/logging/logging.hpp"
#include "transfers/queue/copy_replacement.hpp"
#include "transfers/queue/task_control.hpp"
#include "transfers/queue/upload_hand_off.hpp"
#include "kit/async_event.hpp"
#include "kit/runtime.hpp"
#include "kit/text_forms.hpp"
#include "transfers/queue/log_target.hpp"

namespace cloudapi::transfers::queue {

using kit::debug_quoted;
using kit::AsyncEvent;
using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;
using kit::Result;
using kit::Task;
using kit::UploadFailure;
using kit::VoidResult;
using kit::current_process_id;
using kit::spawn_blocking;
using kit::transfer_runtime;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;
using vfs::fs::ProcessInfo;

namespace asio = boost::asio;

namespace {


bool is_not_found(const CoreError& error) {
    if (error.kind() == ErrorKind::NotFound) return true;
    if (error.kind() != ErrorKind::Io) return false;
    const auto* facility = std::get_if<FacilityError>(&error.payload());
    return facility && facility->code == ENOENT;
}

bool is_fatal_upload_error(const CoreError& error) {
    if (error.kind() != ErrorKind::UploadError) return false;
    const auto* failure = std::get_if<UploadFailure>(&error.payload());
    return failure && failure->kind == UploadFailure::Case::Fatal;
}

// No connection to the storage, or no reply from it: the upload waits for
// the storage to come back; the file is not at fault. The WebDAV client
// names such a failure "transport failure".
bool is_unreachable(const CoreError& error) {
    switch (error.kind()) {
        case ErrorKind::HttpClientError:
        case ErrorKind::ConnectionRefused:
        case ErrorKind::ConnectionReset:
        case ErrorKind::ConnectionAborted:
        case ErrorKind::NotConnected:
        case ErrorKind::TimedOut: return true;
        case ErrorKind::WebDavClientError: {
            const auto* facility = std::get_if<FacilityError>(&error.payload());
            return facility && facility->code == 0 && facility->text.starts_with("transport failure: ");
        }
        default: return false;
    }
}

// A refusal the storage gives again at every attempt: a 4xx status of an
// HTTP or WebDAV reply, except those that may pass (sign-in 401, a folder
// not there yet 404 and 409, time-out 408, lock 423, too early 425, too
// many requests 429). A name the server cannot hold is one.
bool is_refused_for_good(const CoreError& error) {
    int status = 0;
    if (error.kind() == ErrorKind::HttpError) {
        status = error.http_status();
    } else if (error.kind() == ErrorKind::WebDavClientError) {
        const auto* facility = std::get_if<FacilityError>(&error.payload());
        status = facility ? facility->code : 0;
    }
    if (status < 400 || status >= 500) return false;
    switch (status) {
        case 401:
        case 404:
        case 408:
        case 409:
        case 423:
        case 425:
        case 429: return false;
        default: return true;
    }
}

Task<void> close_and_signal(std::shared_ptr<UploadHandOff> hand_off, std::uint64_t fh,
                            std::shared_ptr<AsyncEvent> closed) {
    // A failure of the close is dropped; the waiter is told in any case.
    try {
        (void)co_await hand_off->close_file_handle(fh);
    } catch (...) {
    }
    closed->set();
}

ProcessInfo upload_job_process() { return ProcessInfo{current_process_id(), "upload"}; }

// The local copy that holds the only content of the task's file, when it
// is no longer on the disk; none when it is there or the content is
// elsewhere (inline, or the remote file a copy reads).
Task<std::optional<std::string>> missing_local_copy(const TransferTaskPtr& task) {
    const UploadTask record = task->get_upload_record();
    if (record.source.kind == UploadSource::RemotePath) co_return std::nullopt;
    std::optional<std::string> local_file;
    if (const EntryPtr entry = task->get_task_entry()) {
        if (const auto local = entry->get_local_entry()) local_file = local->entry()->get_id();
        else if (entry->get_inline_content()) co_return std::nullopt;
    }
    if (!local_file && record.source.kind == UploadSource::SourcePath) local_file = record.source.value;
    if (!local_file) co_return std::nullopt;
    auto check = [path = *local_file] {
        std::error_code error;
        return !std::filesystem::exists(path, error) && !error;
    };
    const bool gone = co_await spawn_blocking(std::move(check));
    if (!gone) co_return std::nullopt;
    co_return local_file;
}

// Whether the file a copy reads is gone from the tree; a look-up that
// failed for another reason than NotFound says no.
Task<bool> copy_source_gone(const TransferTaskPtr& task) {
    const UploadTask record = task->get_upload_record();
    if (record.source.kind != UploadSource::RemotePath) co_return false;
    const auto hand_off = get_upload_hand_off();
    if (!hand_off) co_return false;
    auto found = co_await hand_off->find_by_path(record.source.value);
    co_return !found && found.error().kind() == ErrorKind::NotFound;
}

// The id of the object a found entry stands for: a view of an encrypted
// folder stands for its stored entry.
std::string stored_id(const Entry& entry) {
    if (const auto context = entry.get_crypt_context()) return context->base_entry.get_id();
    return entry.get_id();
}

// Whether the entry found at the copy's path is the destination its
// preprocessing made: a sealed file in an encrypted folder is created on
// the storage before its content is sent (a local folder lists it at once).
bool is_own_destination(const TransferTask& task, const Entry& existing) {
    const EntryPtr own = task.get_task_entry();
    if (!own) return false;
    const std::string id = own->get_id();
    return !id.empty() && id == stored_id(existing);
}

// Closes the handle in a task of its own, so that an abort of the job cannot
// stop the close half-way, and waits for it.
Task<void> give_back_handle(std::shared_ptr<UploadHandOff> hand_off, std::uint64_t fh) {
    auto closed = std::make_shared<AsyncEvent>();
    transfer_runtime().spawn(close_and_signal(std::move(hand_off), fh, closed));
    (void)co_await closed->quiet_wait();
}

// An upload stopped after its storage took the object (a newer version of
// the file took its place in the queue, or a cancel) leaves that object
// where it was put. Where that is no longer the file's id (the file was
// renamed or moved while its upload ended), no completion will ever move
// it and the next listing would show it as a file of its own: it goes. One
// at the file's id is written over by the next upload.
Task<void> drop_stopped_upload(EntryPtr entry) {
    const auto uploaded = entry->get_uploaded_id();
    if (!uploaded || *uploaded == entry->get_id()) co_return;
    (void)entry->take_uploaded_id();
    auto deleted = co_await entry->get_api()->delete_by_id(*uploaded, true);
    if (!deleted) {
        TV_WARN(kLogTarget, "the stopped upload of {} stays at {}: {}", entry->get_path(), *uploaded,
                deleted.error().diagnostic());
    }
}

// Runs to its end whatever stops the job.
Task<void> drop_stopped_upload_and_signal(EntryPtr entry, std::shared_ptr<AsyncEvent> done) {
    try {
        co_await drop_stopped_upload(std::move(entry));
    } catch (...) {
    }
    done->set();
}

Task<void> settle_stopped_upload(EntryPtr entry) {
    auto done = std::make_shared<AsyncEvent>();
    transfer_runtime().spawn(drop_stopped_upload_and_signal(std::move(entry), done));
    (void)co_await done->quiet_wait();
}

}  // namespace

Task<bool> settle_copy_destination(const TransferTaskPtr& task, const Result<EntryPtr>& found) {
    if (!found) co_return true;
    const EntryPtr existing = *found;
    if (!existing->is_file()) {
        task->set_task_status(TaskStatus::fatal_error("A folder with same name exists"));
        co_return false;
    }
    if (existing->get_linked_entry() || is_own_destination(*task, *existing)) co_return true;
    if (auto owner = task->get_upload_record().owner) {
        task->set_clearing_destination(true);
        const bool replaced = co_await replace_copy_target(*owner, existing);
        task->set_clearing_destination(false);
        if (replaced) co_return true;
    }
    task->set_task_status(TaskStatus::Skipped);
    co_return false;
}

Task<void> handle_upload_error(TransferTaskPtr task, CoreError error) {
    if (is_not_found(error)) {
        // A task that left its queue (a newer version of its file took its
        // place, or it was deleted) has nothing to settle: the entry is the
        // newer task's, and the old copy went on purpose.
        if (!task->is_queued()) co_return;
        // Never a reason to drop the record: the copy may be the only
        // content there is of the file (its folder hidden by a mount, or on
        // a disk away for now). It waits in error until it is cancelled, or
        // a start or a resume finds the copy; meanwhile the tree shows what
        // the storage holds.
        if (const auto copy = co_await missing_local_copy(task)) {
            const std::string message =
                "the local copy " + debug_quoted(*copy) + " was not found: " + error.diagnostic();
            TV_ERROR(kLogTarget, "upload of {} stopped: {}", task->get_task_path(), message);
            co_await detach_lost_copy(task);
            task->set_refused_for_good(true);
            task->set_task_status(TaskStatus::fatal_error(message));
            co_return;
        }
        const bool gone = co_await copy_source_gone(task);
        if (gone) {
            co_await cancel_transfer_task_from_job(std::move(task));
            co_return;
        }
    }
    if (is_unreachable(error)) {
        // Logged once per spell: a storage away for minutes would fill the
        // log with a line per file and attempt.
        if (task->note_unreachable() == 1) {
            TV_WARN(kLogTarget, "upload of {} waits for its storage: {}", task->get_task_path(), error.display());
        }
        task->set_task_status(TaskStatus::error(error.display()));
        co_return;
    }
    const std::uint8_t failures = task->add_failure();
    const bool refused = is_refused_for_good(error);
    task->set_refused_for_good(refused);
    if (refused) {
        TV_ERROR(kLogTarget, "upload of {} failed, the storage refuses it: {}", task->get_task_path(),
                 error.display());
        task->set_task_status(TaskStatus::fatal_error(error.display()));
    } else if (failures >= 5) {
        task->set_task_status(TaskStatus::fatal_error(error.display()));
    } else if (is_fatal_upload_error(error)) {
        task->set_task_status(TaskStatus::WaitingforPreprocessing);
    } else {
        task->set_task_status(TaskStatus::error(error.display()));
    }
}

Task<void> run_upload_job(TransferTaskPtr task) {
    if (!task->get_task_status().is(TaskStatus::Inqueue)) co_return;
    task->set_task_status(TaskStatus::Transfer);
    task->set_retry_status(TaskStatus::Inqueue);
    const UploadTask record = task->get_upload_record();
    const auto hand_off = get_upload_hand_off();
    if (!hand_off) {
        task->set_task_status(TaskStatus::error("the file system is not ready"));
        co_return;
    }

    if (task->get_task_kind() == TaskKind::Copy) {
        const auto found = co_await hand_off->find_by_path(task->get_task_path());
        const bool go_on = co_await settle_copy_destination(task, found);
        if (!go_on) co_return;
    }

    if (!task->get_task_entry()) {
        auto prepared = co_await hand_off->prepare_upload_destination(upload_job_process(), record);
        if (!prepared) {
            co_await handle_upload_error(task, prepared.error());
            co_return;
        }
        task->set_task_entry(*prepared);
    }
    const EntryPtr entry = task->get_task_entry();
    if (!entry) {
        TV_ERROR(kLogTarget, "upload error: entry {} is none in transfertask", task->get_task_path());
        task->set_task_status(TaskStatus::fatal_error("entry is none"));
        co_return;
    }
    const bool plain = !entry->get_decrypted_view();

    auto fh = co_await hand_off->open_entry_handle(entry, task->process_info());
    if (!fh) {
        co_await handle_upload_error(task, fh.error());
        co_return;
    }
    const auto storage = entry->get_api();
    // An abort (a cancel, a newer task of the file) ends the upload at its
    // current wait with an exception; the handle is given back all the same,
    // with the downloader use it holds, before the job ends.
    std::exception_ptr aborted;
    VoidResult uploaded;
    // What the storage stores is the local copy as of now; a write after
    // this keeps the copy when the upload ends.
    if (const auto local = entry->get_local_entry()) local->note_upload_reads();
    try {
        uploaded = co_await storage->upload(entry, *fh, plain, *task);
    } catch (...) {
        aborted = std::current_exception();
    }
    // After an abort the job's cancellation state is reset first, or the
    // wait for the close would end at once.
    if (aborted) co_await asio::this_coro::reset_cancellation_state();
    co_await give_back_handle(hand_off, *fh);
    if (aborted) {
        co_await settle_stopped_upload(entry);
        std::rethrow_exception(aborted);
    }
    if (!uploaded) {
        if (!is_unreachable(uploaded.error())) {
            TV_ERROR(kLogTarget, "upload error for {}: {}", task->get_task_path(), uploaded.error().diagnostic());
        }
        co_await handle_upload_error(task, uploaded.error());
        co_return;
    }
    VoidResult placed;
    try {
        placed = co_await hand_off->complete_upload_and_update_cache(entry, true);
    } catch (...) {
        aborted = std::current_exception();
    }
    if (aborted) {
        co_await asio::this_coro::reset_cancellation_state();
        co_await settle_stopped_upload(entry);
        std::rethrow_exception(aborted);
    }
    if (!placed) {
        // The content is stored, but not under the file's name: the local
        // copy stays, and the upload goes again (or stays in error) rather
        // than end as done.
        TV_ERROR(kLogTarget, "upload of {} is not under its name: {}", task->get_task_path(),
                 placed.error().diagnostic());
        co_await handle_upload_error(task, placed.error());
        co_return;
    }
    task->clear_unreachable();
    task->set_task_status(TaskStatus::Finish);
}

}  // namespace cloudapi::transfers::queue
