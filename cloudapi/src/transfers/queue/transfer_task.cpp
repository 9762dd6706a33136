/*
 * Keeps the live state of one upload or copy: status, failure counters, persistent record, entry,
 * progress and job handle. Changes made through set_task_status are stamped with the time, cannot
 * leave Cancel, and send a task newly in FatalError to the back of its queue; resume_task writes
 * the status cell itself. Path and size are worked out on demand from the entry and the record, so
 * they follow a replaced entry. The upload routine reports its progress through
 * update_transferred_size, which is also the place where a pause holds it back.
 */
#include "transfers/queue/transfer_task.hpp"

#include <chrono>
#include <utility>

#include "transfers/queue/task_names.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "kit/clock.hpp"

namespace cloudapi::transfers::queue {

using kit::FileTime;
using kit::Task;
using kit::TaskHandle;
using kit::clock;
using kit::filetime_from_system_clock;
using vfs::entry::EntryPtr;
using vfs::fs::ProcessInfo;

namespace {

// How long a paused upload sleeps between two looks at its status; a resume is noticed after about
// this time at most.
constexpr auto kPausePoll = std::chrono::milliseconds(100);

}  // namespace

bool TaskStatus::operator==(const TaskStatus& other) const {
    // Two errors with different texts are unequal, so set_task_status stores the second over the
    // first, and a FatalError with a new text moves the task to the back once more.
    if (kind != other.kind) return false;
    if (kind == Error || kind == FatalError) return message == other.message;
    return true;
}

const char* task_status_name(TaskStatus::Kind kind) {
    switch (kind) {
        case TaskStatus::WaitingforPreprocessing: return "WaitingforPreprocessing";
        case TaskStatus::Preprocessing: return "Preprocessing";
        case TaskStatus::Cancel: return "Cancel";
        case TaskStatus::Transfer: return "Transfer";
        case TaskStatus::Pause: return "Pause";
        case TaskStatus::Finish: return "Finish";
        case TaskStatus::Skipped: return "Skipped";
        case TaskStatus::Inqueue: return "Inqueue";
        case TaskStatus::Ignored: return "Ignored";
        case TaskStatus::Error: return "Error";
        case TaskStatus::FatalError: return "FatalError";
    }
    // Reached only with a value outside the enum, as every enumerator returns above.
    return "Error";
}

std::string get_task_file_name(const EntryPtr& entry, std::string_view fallback) {
    if (entry) {
        if (const auto view = entry->get_decrypted_view()) return view->get_name();
    }
    return std::string(fallback);
}

// The created time is initialised before the status time, which copies it, so both hold the same
// instant. The status is copied and not moved because later initialisers read it again.
TransferTask::TransferTask(ProcessInfo process, TaskKind kind, UploadTask record, EntryPtr entry,
                           TaskStatus status, std::uint64_t delay_secs,
                           std::optional<TaskStatus> resume_status)
    : process_(std::move(process)),
      created_time_(filetime_from_system_clock(clock().system_now())),
      delay_secs_(delay_secs),
      status_(status),
      status_time_(created_time_),
      status_before_pause_(resume_status.value_or(status)),
      retry_status_(resume_status.value_or(status)),
      record_(KindAndRecord(kind, std::move(record))),
      entry_(std::move(entry)) {}

TaskStatus TransferTask::get_task_status() const { return status_.get(); }

void TransferTask::set_task_status(TaskStatus status) {
    status_time_.set(filetime_from_system_clock(clock().system_now()));
    // Noted now because the lambda below moves the status away.
    const bool fatal = status.is(TaskStatus::FatalError);
    // The progress samples stop short of the end (the last one is never
    // taken): a finished task has moved the whole file, and whoever reads
    // Finish, the push notice included, reads that.
    if (status.is(TaskStatus::Finish) && !get_task_status().is(TaskStatus::Cancel)) {
        // Written before the status changes, so that a reader who sees Finish finds the full size
        // already in place.
        transferred_size_.set(get_task_file_size());
    }
    // Comparing and replacing under one write lock leaves no gap for a cancel: it comes either
    // before and wins, or after and replaces the outcome.
    const bool changed = status_.with_write([&](TaskStatus& current) {
        // A cancelled task stays cancelled: a job that was still running
        // when the cancel came must not revive it with its own outcome.
        if (current == status || current.is(TaskStatus::Cancel)) return false;
        current = std::move(status);
        return true;
    });
    // The move to the back of the queue takes the table lock after the
    // status lock was released: the scheduler reads statuses while it holds
    // the table's read lock.
    if (!changed || !fatal) return;
    if (TransferManager* manager = manager_.get()) manager->move_to_end(get_task_path(), this);
}

bool TransferTask::is_queued() const {
    TransferManager* manager = manager_.get();
    return !manager || manager->holds(this);
}

FileTime TransferTask::get_task_status_time() const { return status_time_.get(); }

TaskStatus TransferTask::get_status_before_pause() const { return status_before_pause_.get(); }

void TransferTask::pause_task() {
    // A second pause would save Pause itself as the status to go back to, and resume_task could
    // then never leave it.
    if (get_task_status().is(TaskStatus::Pause)) return;
    status_before_pause_.set(get_task_status());
    set_task_status(TaskStatus::Pause);
}

bool TransferTask::resume_task() {
    if (get_task_status().is(TaskStatus::FatalError)) {
        restart_after_failure();
        return true;
    }
    // Read before the status lock is taken, so that two locks of the task are not held together. A
    // task built with status Pause and resume status Inqueue gets Inqueue here, although
    // pause_task never ran.
    const TaskStatus before = get_status_before_pause();
    const bool resumed = status_.with_write([&](TaskStatus& current) {
        // Tested under the lock: a task cancelled or finished since the pause keeps that status.
        if (!current.is(TaskStatus::Pause)) return false;
        current = before;
        return true;
    });
    if (resumed) status_time_.set(filetime_from_system_clock(clock().system_now()));
    return resumed;
}

TaskStatus TransferTask::get_retry_status() const { return retry_status_.get(); }

void TransferTask::set_retry_status(TaskStatus status) { retry_status_.set(std::move(status)); }

std::uint8_t TransferTask::add_failure() {
    return fail_count_.with_write([](std::uint8_t& count) {
        // Stops at 255, the largest value of the type; one more would wrap to 0 and make a task
        // that failed often look like a new one.
        if (count < 255) ++count;
        return count;
    });
}

std::uint8_t TransferTask::get_fail_count() const { return fail_count_.get(); }

// Uses its own counter, so reset_fail_count leaves it alone; restart_after_failure clears both.
std::uint8_t TransferTask::note_unreachable() {
    return unreachable_.with_write([](std::uint8_t& count) {
        if (count < 255) ++count;
        return count;
    });
}

bool TransferTask::restart_after_failure() {
    set_task_status(TaskStatus::WaitingforPreprocessing);
    reset_fail_count();
    set_refused_for_good(false);
    clear_unreachable();
    if (const EntryPtr entry = get_task_entry()) entry->clear_optional_text(vfs::entry::TextCell::UploadInfo);
    return with_record_write([](TaskKind, UploadTask& record) {
        // The exchange empties the field and tells in one step whether it held anything. The
        // record is changed in memory only, so the caller needs the answer to know that it has to
        // be saved.
        return std::exchange(record.upload_info_string, std::nullopt).has_value();
    });
}

void TransferTask::reset_fail_count() { fail_count_.set(0); }

UploadTask TransferTask::get_upload_record() const {
    return record_.with_read([](const KindAndRecord& both) { return both.second; });
}

// Copies both halves under one lock; two separate getters would let a write fall between them.
std::pair<TaskKind, UploadTask> TransferTask::get_kind_and_record() const { return record_.get(); }

TaskKind TransferTask::get_task_kind() const {
    return record_.with_read([](const KindAndRecord& both) { return both.first; });
}

EntryPtr TransferTask::get_task_entry() const { return entry_.get(); }

void TransferTask::set_task_entry(EntryPtr entry) { entry_.set(std::move(entry)); }

std::uint64_t TransferTask::get_transferred_size() const { return transferred_size_.get(); }

std::uint64_t TransferTask::get_task_file_size() const {
    // The record's size dates from when the task was made: with 1000 there and an entry grown to
    // 1500 bytes, the answer is 1500.
    if (const EntryPtr entry = get_task_entry()) return entry->get_size();
    return record_.with_read([](const KindAndRecord& both) { return both.second.size; });
}

std::string TransferTask::get_task_path() const {
    // Fetched before the record's lock is taken, to hold one lock at a time. Without an entry,
    // parent "/a/b" and name "x.txt" give "/a/b/x.txt".
    const EntryPtr entry = get_task_entry();
    return record_.with_read([&](const KindAndRecord& both) {
        return join_task_path(both.second.parent_path,
                              get_task_file_name(entry, both.second.name));
    });
}

Task<void> TransferTask::update_transferred_size(std::uint64_t bytes) {
    // For a file of 1000 bytes, reports of 400 and 800 are stored and 1000 is not. That last
    // report also returns at once during a pause, and Finish fills in the full size.
    if (bytes >= get_task_file_size()) co_return;
    while (get_task_status().is(TaskStatus::Pause)) co_await clock().sleep(kPausePoll);
    // Stored after the wait, so a paused task keeps showing the previous report. A cancel ends the
    // wait too, but does not stop the routine from here.
    transferred_size_.set(bytes);
}

void TransferTask::set_task_handle(std::optional<TaskHandle<void>> handle) {
    job_handle_.set(std::move(handle));
}

void TransferTask::abort_task_handle() {
    auto handle = job_handle_.with_write([](std::optional<TaskHandle<void>>& held) {
        auto taken = std::move(held);
        // An optional that was moved from still counts as holding a value; without the reset,
        // has_running_job would question an emptied handle.
        held.reset();
        return taken;
    });
    // Aborts after the lock is released; as the handle was taken out, two callers cannot both
    // abort it.
    if (handle) handle->abort();
}

bool TransferTask::has_running_job() const {
    return job_handle_.with_read([](const std::optional<TaskHandle<void>>& held) {
        return held && !held->is_finished();
    });
}

UploadFileRow TransferTask::build_upload_file_row() const {
    UploadFileRow row;
    row.key = get_task_path();
    row.path = row.key;
    // Copied once, so that the name and the message belong to the same status; the sizes are read
    // later and may be newer.
    const TaskStatus status = get_task_status();
    row.status = task_status_name(status.kind);
    if (status.is(TaskStatus::Error) || status.is(TaskStatus::FatalError))
        row.error_message = status.message;
    row.size = get_task_file_size();
    row.transferred_size = get_transferred_size();
    return row;
}

}  // namespace cloudapi::transfers::queue
