/*
 * Rebuilds the upload queue from the stored records at start, then drives its tasks from one loop
 * until a stop is requested. Each pass walks the queue to count running work, collect ended tasks
 * and apply the timed rules, walks it again to start jobs within the configured limits, and then
 * removes and reports what ended. Jobs run on the transfer runtime, and a pass does not wait for
 * them: it learns of their progress from the status of their task. The restore must come before
 * the first pass.
 */
#include "transfers/queue/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vfs/provider/api.hpp"
#include "vfs/entry/attached.hpp"
#include "kit/globalvars.hpp"
#include "kit/logging/logging.hpp"
#include "settings/system_settings.hpp"
#include "transfers/queue/sealed_upload.hpp"
#include "transfers/queue/task_control.hpp"
#include "transfers/queue/task_names.hpp"
#include "transfers/queue/temp_files.hpp"
#include "transfers/queue/upload_hand_off.hpp"
#include "transfers/queue/upload_job.hpp"
#include "transfers/queue/upload_record.hpp"
#include "transfers/queue/upload_source.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"
#include "kit/task_handle.hpp"
#include "kit/text_forms.hpp"
#include "transfers/queue/log_target.hpp"

namespace cloudapi::transfers::queue {

using kit::CoreError;
using kit::ErrorKind;
using kit::FileTime;
using kit::Task;
using kit::clock;
using kit::current_process_id;
using kit::debug_quoted;
using kit::filetime_from_system_clock;
using kit::kFileTimeTicksPerSecond;
using kit::spawn_task;
using kit::transfer_runtime;
using settings::SystemSettings;
using settings::get_system_settings;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;
using vfs::entry::EntryPtr;
using vfs::entry::FileType;
using vfs::entry::TextCell;
using vfs::fs::ProcessInfo;

namespace {

constexpr auto kPassInterval = std::chrono::milliseconds(500);
constexpr FileTime kErrorWait = 5 * kFileTimeTicksPerSecond;
// The longest wait in Error of an upload whose storage could not be
// reached: one that is back takes the queue's uploads within it.
constexpr FileTime kUnreachableWaitLimit = 60 * kFileTimeTicksPerSecond;
constexpr FileTime kFatalErrorWait = 600 * kFileTimeTicksPerSecond;
// A pass that finds the last dump this old writes the store even when the number of tasks has not
// changed.
constexpr FileTime kDumpInterval = 10 * kFileTimeTicksPerSecond;
// Files whose names end so are not shown in listings when restored.
constexpr std::string_view kHiddenSuffix = "qlmrfile";

FileTime filetime_now() { return filetime_from_system_clock(clock().system_now()); }

// now - then, or none when the clock is behind `then`.
std::optional<FileTime> elapsed_since(FileTime then) {
    const FileTime now = filetime_now();
    if (now < then) return std::nullopt;
    return now - then;
}

ProcessInfo own_upload_process() { return ProcessInfo{current_process_id(), "upload"}; }

// ---- restore ------------------------------------------------------------------------

struct RestoreFailure {
    CoreError error;
    // The remote bytes to upload are gone for good: the record goes too.
    // Otherwise the record stays.
    bool source_gone = false;
    // The entry of a record whose local copy was not found: its task waits
    // in error, never shown in the tree, and the record stays for a start
    // that finds the copy (its folder on a disk not mounted yet, say).
    EntryPtr unshown;
};

// Rebuilds the entry of a stored upload: finds its folder, attaches the content source, restores
// the saved upload state and shows the entry. On failure the result tells the caller what becomes
// of the record. A folder that cannot be found sets neither source_gone nor unshown, so the record
// simply stays for a later start.
Task<std::expected<EntryPtr, RestoreFailure>> load_unuploaded_file(UploadHandOff& hand_off,
                                                                   const UploadTask& record) {
    auto folder = co_await find_upload_folder(hand_off, record);
    if (!folder) co_return std::unexpected(RestoreFailure{folder.error(), false, nullptr});
    const EntryPtr shown_folder = *folder;
    // A sealed file goes to its stored folder's storage, locked or unlocked.
    const EntryPtr parent = stored_folder_of(shown_folder);
    const auto storage = parent->get_api();
    auto entry = std::make_shared<Entry>(
        Entry::make(EntryAttr::make(std::nullopt, record.name, FileType::RegularFile), *storage));

    auto attached = co_await attach_upload_source(*entry, record);
    if (!attached) {
        const bool missing = attached.error().kind() == ErrorKind::NotFound;
        // A local copy may be the only content there is of the file.
        if (missing && record.source.kind == UploadSource::SourcePath) {
            entry->set_parent(*parent);
            co_return std::unexpected(RestoreFailure{attached.error(), false, entry});
        }
        // NotFound here concerns a source other than a local path, so it counts as gone and the
        // record may be deleted. An error of another kind keeps the record.
        co_return std::unexpected(RestoreFailure{attached.error(), missing, nullptr});
    }
    if (record.stored_name) entry->set_optional_text(TextCell::StoredName, *record.stored_name);
    if (record.shadow_id) {
        entry->set_optional_text(TextCell::ShadowId, *record.shadow_id);
        entry->set_size(record.size);
    }
    if (record.upload_info_string)
        entry->set_optional_text(TextCell::UploadInfo, *record.upload_info_string);
    entry->set_parent(*parent);
    // Shown last, once source, upload state and parent are set, so that a listing does not meet a
    // half-built entry. It appears in the folder found for the record, although its parent is the
    // stored folder.
    if (!record.name.ends_with(kHiddenSuffix)) show_restored_upload(hand_off, shown_folder, entry);
    co_return entry;
}

// The task of a record whose local copy is missing: in error for good with
// the reason, until it is cancelled or a later start finds the copy.
TransferTaskPtr make_unsourced_task(TaskKind kind, UploadTask record, EntryPtr entry, const CoreError& error) {
    // Built before the record is moved into the task below, since it reads the source path from
    // it.
    const std::string message =
        "the local copy " + debug_quoted(record.source.value) + " was not found: " + error.diagnostic();
    auto task = std::make_shared<TransferTask>(own_upload_process(), kind, std::move(record), std::move(entry),
                                               TaskStatus::fatal_error(message), 0);
    // Keeps apply_status_rules from restarting the task after kFatalErrorWait. The lost-copy mark
    // set next makes the preprocessing job attach the source again before it goes on.
    task->set_refused_for_good(true);
    task->set_copy_lost(true);
    return task;
}

TransferTaskPtr make_restored_task(TaskKind kind, UploadTask record, EntryPtr entry) {
    TaskStatus status = TaskStatus::WaitingforPreprocessing;
    // Saved upload info means that an upload had already begun, so the task skips preprocessing.
    // This is tested first: such an upload continues even if its extension is ignored by now. A
    // copy is not held back by its extension either.
    if (record.upload_info_string) {
        status = TaskStatus::Inqueue;
    } else if (kind == TaskKind::Upload &&
               is_ignored_extension(get_task_file_name(entry, record.name))) {
        status = TaskStatus::Ignored;
    }
    return std::make_shared<TransferTask>(own_upload_process(), kind, std::move(record),
                                          std::move(entry), status, 0);
}

// ---- passes -------------------------------------------------------------------------------

struct EndedTask {
    std::string key;
    TransferTaskPtr task;
    TaskEnd end;
};

// The time-driven rules of one status; Ignored, Error and FatalError only.
// The wait in Error: kErrorWait, doubled for each attempt in a row that
// could not reach the storage after the first, up to the limit.
FileTime error_wait(std::uint8_t unreachable) {
    // A count of 0 or 1 waits 5 seconds, 2 waits 10, 3 waits 20 and 4 waits 40; 5 would give 80
    // and is cut to 60. The loop ends once the limit is reached, so a high count cannot overflow
    // the value.
    FileTime wait = kErrorWait;
    for (std::uint8_t i = 1; i < unreachable && wait < kUnreachableWaitLimit; ++i) wait *= 2;
    return std::min(wait, kUnreachableWaitLimit);
}

void apply_status_rules(TransferManager& manager, const std::string& key, TransferTask& task,
                        const TaskStatus& status) {
    if (status.is(TaskStatus::Ignored)) {
        const std::string name =
            get_task_file_name(task.get_task_entry(), task.get_upload_record().name);
        // The name is tested again in each pass, so a task leaves Ignored by itself once its
        // extension is no longer ignored.
        if (!is_ignored_extension(name)) task.set_task_status(TaskStatus::WaitingforPreprocessing);
    } else if (status.is(TaskStatus::Error)) {
        const auto waited = elapsed_since(task.get_task_status_time());
        // The task returns to the stage noted as its retry status; the preprocessing job, for one,
        // notes WaitingforPreprocessing. While the clock is behind the time of the failure there
        // is no elapsed time, and the task keeps waiting.
        if (waited && *waited >= error_wait(task.unreachable_count())) task.set_task_status(task.get_retry_status());
    } else if (status.is(TaskStatus::FatalError)) {
        if (task.refused_for_good()) return;
        const auto waited = elapsed_since(task.get_task_status_time());
        if (!waited || *waited < kFatalErrorWait) return;
        const bool had_state = task.restart_after_failure();
        if (had_state) {
            // Read after the restart, so that the stored record matches the task as the restart
            // left it.
            const auto [kind, record] = task.get_kind_and_record();
            (void)manager.save_upload_record(key, kind, record);
        }
    }
}

// Counts whole seconds, rounded down: with a delay of 3, a task created 2.9 seconds ago has waited
// 2 and is held back. A clock behind the creation time counts as 0, so then just a task without a
// delay may start.
bool delay_has_passed(const TransferTask& task) {
    const auto waited = elapsed_since(task.created_time());
    const std::uint64_t seconds = waited ? *waited / kFileTimeTicksPerSecond : 0;
    return seconds >= task.delay_secs();
}

void start_job(const TransferTaskPtr& task, Task<void> job) {
    task->set_task_handle(spawn_task(transfer_runtime(), std::move(job)));
}

}  // namespace

// Turns the stored records into tasks, one at a time, and merges them into the manager's queue
// together at the end. Records are deleted only after that, and temporary files are cleaned up
// last, when the list of those in use is complete.
Task<void> restore_upload_queue(TransferManager& manager) {
    const auto hand_off = get_upload_hand_off();
    std::vector<TransferTaskPtr> restored;
    std::vector<std::string> to_delete;
    std::vector<std::string> temp_files_in_use;
    // Unclaimed copies are moved to the recovery folder, never deleted; a
    // record that cannot be read might name any of them, so then they all
    // stay where they are.
    bool spare_all_temp_files = false;

    // A copy of the store: no lock is held while entries are rebuilt.
    for (auto& [key, value] : manager.stored_records()) {
        auto decoded = decode_upload_record(value);
        if (!decoded) {
            TV_ERROR(kLogTarget, "load record {} from db without value", key);
            // Which temporary file it kept is unknown: none is deleted.
            spare_all_temp_files = true;
            continue;
        }
        auto [kind, record] = std::move(*decoded);
        // Noted before the load is tried, so that the local copy of a record whose load fails is
        // still listed as in use.
        if (kind == TaskKind::Upload && record.source.kind == UploadSource::SourcePath)
            temp_files_in_use.push_back(record.source.value);
        // A copy needs no entry yet: the preprocessing job builds it after settling what happens
        // to a file already at the destination.
        if (kind == TaskKind::Copy) {
            restored.push_back(make_restored_task(kind, std::move(record), nullptr));
            continue;
        }
        // Without a hand-off no entry can be built. The record stays in the store, but gets no
        // task in this run.
        if (!hand_off) continue;
        auto entry = co_await load_unuploaded_file(*hand_off, record);
        if (!entry) {
            if (entry.error().unshown) {
                TV_ERROR(kLogTarget, "{} load from source {} failed with error {}, kept in db in error",
                         key, debug_quoted(record.source.value), entry.error().error.diagnostic());
                restored.push_back(make_unsourced_task(kind, std::move(record), entry.error().unshown,
                                                       entry.error().error));
            } else if (entry.error().source_gone) {
                TV_WARN(kLogTarget, "{} load from source {} failed with error {}, will be deleted from db",
                        key, debug_quoted(record.source.value), entry.error().error.diagnostic());
                to_delete.push_back(key);
            } else {
                TV_WARN(kLogTarget, "{} load from source {} failed with error {}, kept in db for a later start",
                        key, debug_quoted(record.source.value), entry.error().error.diagnostic());
            }
            continue;
        }
        restored.push_back(make_restored_task(kind, std::move(record), std::move(*entry)));
    }

    manager.merge_restored(std::move(restored));
    if (!to_delete.empty()) manager.remove_upload_records(to_delete);
    manager.publish(UploadQueueUpdate{{}, manager.get_task_count()});
    if (!spare_all_temp_files)
        co_await clean_junk_files(std::move(temp_files_in_use), manager.spare_files_from());
}

// Does one round over the queue without suspending. The state carries the task count from one pass
// to the next, which is how a pass notices that tasks came or went.
void run_scheduler_pass(TransferManager& manager, SchedulerState& state) {
    const SystemSettings settings = get_system_settings();
    const auto hand_off = get_upload_hand_off();
    std::size_t preprocessing = 0;
    std::size_t transferring = 0;
    std::optional<std::size_t> first_candidate;
    // Ended tasks are gathered here and removed after both walks, because removing them inside
    // for_each_task would change the queue being walked.
    std::vector<EndedTask> ended;
    std::vector<std::pair<std::string, bool>> finished_uploads;
    std::vector<EntryPtr> failed_copies;
    std::size_t index = 0;

    manager.for_each_task([&](const std::string& key, const TransferTaskPtr& task) {
        const TaskStatus status = task->get_task_status();
        switch (status.kind) {
            case TaskStatus::WaitingforPreprocessing:
            case TaskStatus::Inqueue:
                // Remembers the position of the first task that could start. With the statuses
                // Transfer, Pause, Inqueue it is 2, and the second walk passes over positions 0
                // and 1.
                if (!first_candidate) first_candidate = index;
                break;
            case TaskStatus::Transfer: ++transferring; break;
            case TaskStatus::Preprocessing: ++preprocessing; break;
            case TaskStatus::Cancel:
                manager.remove_upload_record(key);
                ended.push_back({key, task, TaskEnd::Cancelled});
                break;
            case TaskStatus::Finish:
            case TaskStatus::Skipped: {
                manager.remove_upload_record(key);
                if (const EntryPtr entry = task->get_task_entry()) {
                    // Files on a local storage get no event from here. The flag is true when the
                    // task belongs to this program's own process.
                    if (!entry->get_api()->is_local())
                        finished_uploads.emplace_back(entry->get_path(),
                                                      task->process_info().pid == current_process_id());
                }
                const bool skipped = task->get_task_status().is(TaskStatus::Skipped);
                ended.push_back({key, task, skipped ? TaskEnd::Skipped : TaskEnd::Finished});
                break;
            }
            case TaskStatus::Pause: break;
            case TaskStatus::FatalError:
                // Such a task leaves the queue with its record, and its entry is handed to
                // discard_failed_copy below. Other failed tasks stay and fall under the timed
                // rules.
                if (ends_when_failed(*task)) {
                    manager.remove_upload_record(key);
                    ended.push_back({key, task, TaskEnd::Failed});
                    if (EntryPtr entry = task->get_task_entry()) failed_copies.push_back(std::move(entry));
                    break;
                }
                apply_status_rules(manager, key, *task, status);
                break;
            default: apply_status_rules(manager, key, *task, status); break;
        }
        ++index;
    });

    const std::size_t max_preprocess = settings.max_preprocess_tasks;
    const std::size_t max_process = settings.max_process_tasks;
    // Jobs start in a second walk because the limits need the full counts, which are known only
    // after the first. Without a hand-off neither kind of job is started.
    if (first_candidate && hand_off) {
        index = 0;
        manager.for_each_task([&](const std::string&, const TransferTaskPtr& task) {
            // Advanced before the early returns, so that it stays in step with the position in the
            // queue.
            const std::size_t at = index++;
            if (at < *first_candidate) return;
            // Only when both stages are full is there nothing left to start; one full stage does
            // not hold up tasks waiting for the other.
            if (preprocessing >= max_preprocess && transferring >= max_process) return;
            // One job per task at a time: a step that was started but has not
            // yet moved the task on is not started again.
            if (task->has_running_job()) return;
            const TaskStatus status = task->get_task_status();
            if (status.is(TaskStatus::WaitingforPreprocessing)) {
                // A task still in its delay is passed over and uses no place, so later tasks can
                // start before it.
                if (preprocessing >= max_preprocess || !delay_has_passed(*task)) return;
                start_job(task, hand_off->run_preprocess_job(task));
                // Counted here at once: the job may not have changed the status yet, and without
                // this the same walk could start more jobs than the limit allows.
                ++preprocessing;
            } else if (status.is(TaskStatus::Inqueue)) {
                if (transferring >= max_process) return;
                start_job(task, run_upload_job(task));
                ++transferring;
            }
        });
    }

    std::vector<std::pair<std::string, TransferTaskPtr>> removed;
    std::vector<UploadFileRow> rows;
    // Rows and owner notices are made from the collected tasks before remove_tasks takes them out
    // of the queue.
    for (const auto& item : ended) {
        rows.push_back(item.task->build_upload_file_row());
        removed.emplace_back(item.key, item.task);
        const auto owner = item.task->get_upload_record().owner;
        if (owner) notify_task_owner(*owner, item.key, item.task->get_task_file_size(), item.end);
    }
    if (!removed.empty()) manager.remove_tasks(removed);
    // Spawned rather than awaited, as this function is no coroutine and the pass should not wait
    // for the clean-up.
    for (EntryPtr& entry : failed_copies) transfer_runtime().spawn(discard_failed_copy(std::move(entry)));

    const std::size_t count = manager.get_task_count();
    if (count != state.last_count) {
        if (!removed.empty()) manager.publish(UploadQueueUpdate{std::move(rows), count});
        (void)manager.dump_upload_db();
        state.last_count = count;
    }
    if (!finished_uploads.empty()) send_finished_upload_events(finished_uploads);
    // Covers changes that leave the number of tasks as it was, such as a record saved again after
    // a restart.
    const auto since_dump = elapsed_since(manager.last_dump_time());
    if (since_dump && *since_dump >= kDumpInterval) (void)manager.dump_upload_db();
}

// A stop request is noticed between passes, so the loop may still finish its current sleep and one
// more pass. The closing dump then writes what changed since the last one.
Task<void> run_upload_queue(TransferManager& manager) {
    co_await restore_upload_queue(manager);
    // Taken after the restore, so that the first pass does not mistake the restored tasks for a
    // change.
    SchedulerState state{manager.get_task_count()};
    while (!manager.is_stop_requested()) {
        co_await clock().sleep(kPassInterval);
        run_scheduler_pass(manager, state);
    }
    (void)manager.dump_upload_db();
}

}  // namespace cloudapi::transfers::queue
