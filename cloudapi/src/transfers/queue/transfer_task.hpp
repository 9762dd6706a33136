// One queued upload or copy of a file, shared by the scheduler, its jobs,
// task control, the storages' upload routines and the API.
//
// Every mutable part of a task sits in its own Cell, and each accessor takes
// exactly one of those locks for one read or one write, so a reader may see a
// new status together with an old transferred size. No accessor holds two
// locks of one task at once, and none holds a task lock while it takes the
// queue's table lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vfs/entry/entry.hpp"
#include "vfs/fh_table.hpp"
#include "kit/cell.hpp"
#include "kit/filetime.hpp"
#include "kit/task.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi::transfers::queue {

using kit::Cell;
using kit::FileTime;
using kit::Task;
using kit::TaskHandle;
using vfs::entry::EntryPtr;
using vfs::fs::ProcessInfo;

class TransferManager;

// The status of a task: a tag, and a message for Error and FatalError.
struct TaskStatus {
    // Declaration order is the tag of each status.
    enum Kind : std::uint8_t {
        WaitingforPreprocessing = 0,
        Preprocessing = 1,
        Cancel = 2,
        Transfer = 3,
        Pause = 4,
        Finish = 5,
        Skipped = 6,
        Inqueue = 7,
        Ignored = 8,
        Error = 9,
        FatalError = 10,
    };

    Kind kind = WaitingforPreprocessing;
    // Only Error and FatalError carry one.
    std::string message;

    TaskStatus() = default;
    TaskStatus(Kind k) : kind(k) {}  // NOLINT: a plain status reads as its kind
    static TaskStatus error(std::string text) { return TaskStatus(Error, std::move(text)); }
    static TaskStatus fatal_error(std::string text) {
        return TaskStatus(FatalError, std::move(text));
    }

    bool is(Kind k) const { return kind == k; }
    // Same tag, and for Error and FatalError the same message byte for byte.
    bool operator==(const TaskStatus& other) const;

private:
    TaskStatus(Kind k, std::string text) : kind(k), message(std::move(text)) {}
};

// The name other modules use for the task status.
using TransferStatus = TaskStatus;

// "WaitingforPreprocessing", "Preprocessing", … "FatalError".
const char* task_status_name(TaskStatus::Kind kind);

// What a task does: upload a file written in the tree, or copy a source file.
enum class TaskKind : std::uint32_t { Upload = 0, Copy = 1 };

// Where the bytes to upload come from.
struct UploadSource {
    enum Kind : std::uint32_t {
        // The local path of the entry's temporary file (uploads).
        SourcePath = 0,
        // A local file path that the entry holds as the place of its content.
        SourceContent = 1,
        // The virtual path of the source file of a copy.
        RemotePath = 2,
    };
    Kind kind = SourcePath;
    std::string value;

    bool operator==(const UploadSource&) const = default;
};

// Whom to tell when a copy ends.
struct TaskOwner {
    enum Kind : std::uint32_t { SystemTask = 0, Backup = 1 };
    Kind kind = SystemTask;
    // The system task's id, or the backup's source folder.
    std::string first;
    // The backup's source file; empty for a system task.
    std::string second;

    bool operator==(const TaskOwner&) const = default;
};

using ByteRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The persistent description of a task: what the upload store keeps under
// the task path.
struct UploadTask {
    UploadSource source;
    // The destination folder's virtual path, "/"-separated.
    std::string parent_path;
    // The file name at the destination.
    std::string name;
    // The file size when the task was made.
    std::uint64_t size = 0;
    std::optional<std::string> stored_name;
    // The storage's resumable-upload state for this file.
    std::optional<std::string> upload_info_string;
    std::optional<std::string> shadow_id;
    // Filled byte ranges of the local temporary file, inclusive pairs.
    std::optional<ByteRanges> filled_ranges;
    std::optional<TaskOwner> owner;
    // A file of an encrypted folder: its stored folder's path, by the names
    // the storage holds, so the upload is restored locked or unlocked.
    std::optional<std::string> stored_folder;

    bool operator==(const UploadTask&) const = default;
};

// The list row of a task (GetUploadFileList and the queue's status updates).
struct UploadFileRow {
    std::string key;
    std::string path;
    std::string status;
    std::string error_message;
    std::uint64_t size = 0;
    std::uint64_t transferred_size = 0;

    bool operator==(const UploadFileRow&) const = default;
};

// The name shown for a task's file: the plain name of the entry's decrypted
// view when it has one, else `fallback`.
std::string get_task_file_name(const EntryPtr& entry, std::string_view fallback);

class TransferTask {
public:
    // A new task: status, status before pause and retry status all
    // `status`, except that `resume_status` (when given) becomes the status
    // before pause and the retry status; status time and created time now.
    // `entry` may be null (a copy before its destination exists).
    TransferTask(ProcessInfo process, TaskKind kind, UploadTask record, EntryPtr entry,
                 TaskStatus status, std::uint64_t delay_secs,
                 std::optional<TaskStatus> resume_status = std::nullopt);
    TransferTask(const TransferTask&) = delete;
    TransferTask& operator=(const TransferTask&) = delete;

    const ProcessInfo& process_info() const { return process_; }
    FileTime created_time() const { return created_time_; }
    std::uint64_t delay_secs() const { return delay_secs_; }

    // ---- status -----------------------------------------------------------
    TaskStatus get_task_status() const;
    // Stamps the status time (also when nothing changes), then replaces the
    // status unless it is equal or the task is cancelled (Cancel is final).
    // A new FatalError moves the task to the end of its queue.
    void set_task_status(TaskStatus status);
    FileTime get_task_status_time() const;
    TaskStatus get_status_before_pause() const;
    // Saves the current status as the status before pause and sets Pause;
    // a paused task is left as it is.
    void pause_task();
    // Sets the saved status again when the task is paused; a task in
    // FatalError starts again (restart_after_failure); any other status is
    // left alone, so that a running or finished task is never restarted.
    // Whether the task was paused or restarted.
    bool resume_task();
    TaskStatus get_retry_status() const;
    void set_retry_status(TaskStatus status);

    // ---- failures -----------------------------------------------------------
    // Counts one more failed attempt and gives the new count.
    std::uint8_t add_failure();
    std::uint8_t get_fail_count() const;
    void reset_fail_count();
    // A task whose last upload the storage refused for good stays
    // FatalError: the scheduler does not start it again (a restart of the
    // service does).
    void set_refused_for_good(bool refused) { refused_for_good_.set(refused); }
    bool refused_for_good() const { return refused_for_good_.get(); }
    // Attempts in a row that could not reach the storage: they count
    // toward no limit, and the wait in Error doubles with each of them.
    std::uint8_t note_unreachable();
    std::uint8_t unreachable_count() const { return unreachable_.get(); }
    void clear_unreachable() { unreachable_.set(0); }
    // The task's local copy was not found: its entry holds none until the
    // copy is attached again from the record when the task starts again.
    void set_copy_lost(bool lost) { copy_lost_.set(lost); }
    bool copy_lost() const { return copy_lost_.get(); }
    // Back to WaitingforPreprocessing from FatalError (refused or not), with
    // its failures, refusal and resumable-upload state cleared: the upload
    // starts again from the beginning, also after a restart. Whether the
    // record held such state (it is then to be saved again).
    bool restart_after_failure();

    // ---- record ----------------------------------------------------------------
    UploadTask get_upload_record() const;
    std::pair<TaskKind, UploadTask> get_kind_and_record() const;
    TaskKind get_task_kind() const;
    // Calls fn(TaskKind, UploadTask&) under the record's write lock.
    template <class Fn>
    auto with_record_write(Fn&& fn) {
        return record_.with_write([&](KindAndRecord& both) { return fn(both.first, both.second); });
    }

    // ---- entry, sizes, path -----------------------------------------------------
    EntryPtr get_task_entry() const;
    void set_task_entry(EntryPtr entry);
    std::uint64_t get_transferred_size() const;
    // The entry's size when the task has an entry, else the record's size.
    std::uint64_t get_task_file_size() const;
    // The record's parent path joined by one "/" with the task's file name.
    std::string get_task_path() const;

    // How a storage's upload routine reports the bytes sent so far. A count at
    // or above the file size is not stored. While the task is paused the
    // caller waits, looking again every 100 ms.
    Task<void> update_transferred_size(std::uint64_t bytes);

    // ---- job --------------------------------------------------------------------------
    // Keeps the handle of the running job; a previous handle is released
    // without stopping its job.
    void set_task_handle(std::optional<TaskHandle<void>> handle);
    // Stops the running job (at its current wait) and forgets its handle.
    void abort_task_handle();
    // Whether a job of this task is still running.
    bool has_running_job() const;

    // A copy removing the file it replaces: that deletion does not cancel
    // the copy itself (any other deletion at or above its path does).
    void set_clearing_destination(bool clearing) { clearing_destination_.store(clearing); }
    bool is_clearing_destination() const { return clearing_destination_.load(); }

    UploadFileRow build_upload_file_row() const;

    // The queue the task belongs to; set when it is inserted.
    void set_manager(TransferManager* manager) { manager_.set(manager); }
    // Whether the task is still in its queue: one replaced by a newer
    // version of its file, or removed, is not. A task never inserted is its
    // own.
    bool is_queued() const;

private:
    using KindAndRecord = std::pair<TaskKind, UploadTask>;

    const ProcessInfo process_;
    const FileTime created_time_;
    const std::uint64_t delay_secs_;
    Cell<TaskStatus> status_;
    Cell<FileTime> status_time_;
    Cell<TaskStatus> status_before_pause_;
    Cell<TaskStatus> retry_status_;
    Cell<std::uint8_t> fail_count_;
    Cell<bool> refused_for_good_{false};
    Cell<std::uint8_t> unreachable_{0};
    Cell<bool> copy_lost_{false};
    Cell<KindAndRecord> record_;
    Cell<EntryPtr> entry_;
    Cell<std::uint64_t> transferred_size_;
    Cell<std::optional<TaskHandle<void>>> job_handle_;
    Cell<TransferManager*> manager_;
    std::atomic<bool> clearing_destination_{false};
};

using TransferTaskPtr = std::shared_ptr<TransferTask>;

}  // namespace cloudapi::transfers::queue
