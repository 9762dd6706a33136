// The one transfer queue of the process: the ordered table of live
// `TransferTask`s keyed by task path, and the upload store "tavrin.db" in
// which every queued task keeps its record, so that pending uploads and
// copies are taken up again at the next start.
//
// Lock order: the table lock before a task's own field locks, and both
// before the store. The table lock is a short synchronous lock, never held
// across a co_await.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/core_error.hpp"
#include "settings/kv_store.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "kit/filetime.hpp"
#include "kit/ordered_map.hpp"
#include "kit/task.hpp"
#include "kit/watch.hpp"

namespace cloudapi::transfers::queue {

using kit::FileTime;
using kit::OrderedMap;
using kit::Task;
using kit::VoidResult;
using kit::WatchReceiver;
using kit::WatchSender;
using settings::KvStore;

// What the queue publishes when tasks are added or removed: the rows of the
// tasks concerned and the number of tasks in the table.
struct UploadQueueUpdate {
    std::vector<UploadFileRow> rows;
    std::size_t task_count = 0;

    bool operator==(const UploadQueueUpdate&) const = default;
};

class TransferManager {
public:
    // Opens the store at `store_path`; a damaged file is set aside and the
    // queue starts with an empty store. The table stays empty until the
    // scheduler restores it.
    // `spare_files_from`: temporary files whose status changed since then
    // are never junk to the start's clean-up (default: the process's start).
    explicit TransferManager(
        std::filesystem::path store_path,
        std::optional<std::chrono::system_clock::time_point> spare_files_from = std::nullopt);
    // Waits for the writes that save_changes_soon started.
    ~TransferManager();
    TransferManager(const TransferManager&) = delete;
    TransferManager& operator=(const TransferManager&) = delete;

    // ---- stop ---------------------------------------------------------------
    void request_stop() { stop_.store(true); }
    bool is_stop_requested() const { return stop_.load(); }

    // ---- store -----------------------------------------------------------------
    // Stores the task's value under `key` and marks the store dirty. Fails with
    // KeyValueStoreError "path contains invalid UTF-8 characters" (nothing
    // stored) when a path of a backup owner is not UTF-8.
    VoidResult save_upload_record(const std::string& key, TaskKind kind, const UploadTask& record);
    // Whether the key was there; marks the store dirty.
    bool remove_upload_record(std::string_view key);
    void remove_upload_records(const std::vector<std::string>& keys);
    // Writes the store's file when it holds changes not yet written.
    // Blocking file work.
    VoidResult dump_upload_db();
    bool is_upload_db_dirty() const;
    // Returns once the store's file holds every change made to the store
    // before the call: the file is written on the blocking pool, and changes
    // that arrive while a write runs share the next one (one write for all
    // of them). The error of a failed write, after which the changes stay
    // marked for the next one.
    Task<VoidResult> save_changes();
    // save_changes in a task of its own; a failure is logged.
    void save_changes_soon();
    // How many times the store's file was written.
    std::uint64_t dump_count() const { return dump_count_.load(); }
    // Off: queuing a task leaves the write of the store to the scheduler's
    // periodic one and save_changes waits for nothing (the behaviour before
    // writes on every change; for comparisons). On by default.
    void set_save_each_change(bool on) { save_each_change_.store(on); }
    FileTime last_dump_time() const { return last_dump_time_.load(); }
    // Whether the store file was damaged at start and set aside.
    bool store_was_set_aside() const { return store_set_aside_; }
    // Temporary files made or written since this time are not junk.
    std::chrono::system_clock::time_point spare_files_from() const { return spare_files_from_; }
    // (key, value) pairs of the store, in its order.
    std::vector<std::pair<std::string, std::string>> stored_records() const;

    // ---- table -------------------------------------------------------------------
    std::size_t get_task_count() const;
    TransferTaskPtr find(std::string_view task_path) const;
    // Whether the table holds `task`, under whatever key.
    bool holds(const TransferTask* task) const;
    // The (key, task) pairs in queue order.
    std::vector<std::pair<std::string, TransferTaskPtr>> snapshot() const;
    // Saves the task's record under its task path, removes every task of the
    // same path (stopping its job), and appends the task at the end. The
    // store's file is written at once in the background (save_changes awaits
    // it).
    void insert_transfer_task(TransferTaskPtr task);
    // Removes the tasks whose entry has this id and stops their jobs; tasks
    // without an entry stay. With `dump_now` the store is written at once.
    void remove_transfer_task(std::string_view entry_id, bool dump_now = false);
    // Copies the entry's resumable-upload state into the record of the first
    // task (in queue order) whose entry has this id, and stores the record.
    void update_upload_info_in_db(std::string_view entry_id);
    // Cancels every task at or under `path` (component by component).
    Task<void> on_deleted(std::string path);
    // Re-keys every task at or under `old_path` to the same place under
    // `new_path`, keeping its place in the queue.
    void on_renamed(std::string_view old_path, std::string_view new_path);

    // ---- used by the scheduler and the task record -------------------------------
    // Moves the task under `key` to the end of the queue when it is `task`.
    void move_to_end(const std::string& key, const TransferTask* task);
    // Removes each (key, task) pair whose key still names that very task.
    void remove_tasks(const std::vector<std::pair<std::string, TransferTaskPtr>>& ended);
    // Adds restored tasks behind those queued meanwhile, which keep their
    // place; a restored task whose path was queued meanwhile is dropped.
    void merge_restored(std::vector<TransferTaskPtr> restored);
    // Calls fn(key, task) for each task in queue order under the table's
    // read lock; fn must not take the table lock.
    template <class Fn>
    void for_each_task(Fn&& fn) const {
        std::shared_lock lock(table_mutex_);
        for (const auto& [key, task] : table_) fn(key, task);
    }

    // ---- status updates -----------------------------------------------------------
    // Also sent on the process-wide status channel, which push subscribers read.
    void publish(UploadQueueUpdate update);
    WatchReceiver<UploadQueueUpdate> subscribe() const { return updates_.subscribe(); }

private:
    void mark_dirty() { change_count_.fetch_add(1); }

    std::atomic<bool> stop_{false};
    std::chrono::system_clock::time_point spare_files_from_;
    mutable std::shared_mutex table_mutex_;
    OrderedMap<std::string, TransferTaskPtr> table_;
    // Set while the store is opened, so declared before it.
    bool store_set_aside_ = false;
    KvStore store_;
    // Changes made to the store and the count that the last successful dump
    // covered: a change made while a dump writes keeps the store dirty.
    std::atomic<std::uint64_t> change_count_{0};
    std::atomic<std::uint64_t> dumped_count_{0};
    std::atomic<FileTime> last_dump_time_;
    std::atomic<std::uint64_t> dump_count_{0};
    // The write of the store that save_changes runs now, if any; those who
    // come meanwhile wait for its end.
    struct SaveRound;
    std::mutex save_mutex_;
    std::shared_ptr<SaveRound> save_round_;
    std::atomic<std::size_t> background_saves_{0};
    std::atomic<bool> save_each_change_{true};
    WatchSender<UploadQueueUpdate> updates_{UploadQueueUpdate{}};
};

// The process-wide queue over "tavrin.db" in the data folder, built on first
// use.
TransferManager& transfer_queue();

}  // namespace cloudapi::transfers::queue
