// Folder-copy system tasks: a task walks one file or folder tree of the
// virtual tree and queues one file copy per file in the transfer queue,
// which reports each copy's end back to it; a move then removes the items
// it copied that are still as it read them, then the folders left empty,
// and keeps everything else. Tasks live in memory only, in the process-wide
// table keyed by "<source>:<destination>".
//
// Each mutable part of a task has its own lock, taken for one read or
// write; the counters are atomic. The table's shard locks are never held
// while a task's own locks are taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kit/core_error.hpp"
#include "jobs/move_leftovers.hpp"
#include "transfers/queue/task_control.hpp"
#include "kit/cell.hpp"
#include "kit/filetime.hpp"
#include "kit/sharded_map.hpp"
#include "kit/task.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi::jobs {

using kit::Cell;
using kit::FileTime;
using kit::Result;
using kit::ShardedMap;
using kit::Task;
using kit::TaskHandle;
using transfers::queue::TaskEnd;

enum class SystemTaskStatus : std::uint8_t {
    Pending = 0,
    Scanning = 1,
    Scanned = 2,
    Finished = 3,
    Cancelled = 5,
};

struct WalkItem {
    std::string path;
    std::uint64_t size = 0;
    bool is_dir = false;
};

// A move onto a taken name in another account: the entry it replaces waits
// in the destination folder under `aside_path` until the move has finished;
// then it goes, or, when the source had to be kept, gets `name` back.
struct ReplacedEntry {
    std::string aside_path;
    std::string name;
};

struct SystemTaskError {
    FileTime time = 0;
    std::string message;
};

// The counters a task keeps (all atomic).
struct WalkCounters {
    std::atomic<std::uint64_t> total_folders{0};
    std::atomic<std::uint64_t> total_files{0};
    std::atomic<std::uint64_t> total_bytes{0};
    std::atomic<std::uint64_t> done_bytes{0};
    std::atomic<std::uint64_t> failed_folders{0};
    std::atomic<std::uint64_t> failed_files{0};
    std::atomic<std::uint64_t> finished_files{0};
    std::atomic<std::uint64_t> skipped_files{0};
    std::atomic<std::uint64_t> cancelled_files{0};

    void reset();
};

class WalkthroughFolder {
public:
    WalkthroughFolder(WalkItem source, std::string dest_path, std::uint64_t delay_secs,
                      bool delete_source, std::optional<ReplacedEntry> replaced = std::nullopt);
    WalkthroughFolder(const WalkthroughFolder&) = delete;
    WalkthroughFolder& operator=(const WalkthroughFolder&) = delete;

    const WalkItem source;
    const std::string dest_path;
    const std::uint64_t delay_secs;
    const bool delete_source;
    const std::optional<ReplacedEntry> replaced;
    const FileTime created_time;
    WalkCounters counters;

    SystemTaskStatus status() const { return status_.get(); }
    // Finished also stamps the finish time. A cancelled task stays
    // cancelled (reset_for_restart takes it out).
    void set_status(SystemTaskStatus status);
    bool is_paused() const { return paused_.get(); }
    void set_paused(bool paused) { paused_.set(paused); }
    std::optional<FileTime> finish_time() const { return finish_time_.get(); }

    std::vector<SystemTaskError> errors() const { return errors_.get(); }
    void record_error(std::string message);

    // Queue keys of the copies queued and not yet reported finished or
    // skipped, each with the source path it copies.
    std::vector<std::string> pending_files() const;
    bool has_pending_files() const;
    void add_pending_file(std::string key, std::string source_path);
    // Whether the key was pending.
    bool remove_pending_file(const std::string& key);
    bool is_pending_file(const std::string& key) const;
    std::optional<std::string> pending_source(const std::string& key) const;

    // A move's record of its source: the items its walk found (in walk
    // order, each with the size and time the walk saw) and those that did
    // not arrive, which the move must not delete.
    void add_walked(WalkedItem item);
    std::vector<WalkedItem> walked() const { return walked_.get(); }
    void keep_source(std::string source_path);
    std::vector<std::string> kept_sources() const { return kept_.get(); }
    bool keeps_sources() const;

    // Keeps the handle of the running walk; an earlier one is released
    // without stopping its walk.
    void set_walk_handle(TaskHandle<void> handle) { walk_.set(std::move(handle)); }
    std::optional<TaskHandle<void>> walk_handle() const { return walk_.get(); }

    // Counters, pending files, the walked and kept sources, errors and the
    // finishing claim back to a new task's; status Pending. Times and the
    // paused flag stay. The cancels of `cancelled` (copies of the earlier
    // run) are still to be reported and are not counted when they come.
    void reset_for_restart(std::vector<std::string> cancelled = {});
    // Whether a cancel report of the key belongs to an earlier run (once).
    bool take_earlier_cancel(const std::string& key);

    // The finishing steps run once per walk: the first caller gets true.
    bool claim_finish() { return !finish_claimed_.exchange(true); }

private:
    Cell<SystemTaskStatus> status_{SystemTaskStatus::Pending};
    Cell<bool> paused_{false};
    Cell<std::optional<FileTime>> finish_time_;
    Cell<std::vector<SystemTaskError>> errors_;
    Cell<std::unordered_map<std::string, std::string>> pending_;
    Cell<std::vector<WalkedItem>> walked_;
    Cell<std::vector<std::string>> kept_;
    Cell<std::unordered_multiset<std::string>> earlier_cancels_;
    Cell<std::optional<TaskHandle<void>>> walk_;
    std::atomic<bool> finish_claimed_{false};
};

using SystemTaskPtr = std::shared_ptr<WalkthroughFolder>;
using SystemTaskTable = ShardedMap<std::string, SystemTaskPtr>;

// The process-wide table (built on first use, kept until exit).
SystemTaskTable& system_tasks();

// "<source>:<destination>".
std::string format_system_task_key(const std::string& source, const std::string& dest_path);

// Tasks whose status is neither Finished nor Cancelled.
std::uint64_t count_unfinished_system_tasks();

// Tells push subscribers the number of unfinished tasks.
void publish_system_task_count();

// Creates the task that copies `source` (a file or a folder) into the folder
// `destination`, removing the source afterwards when `move` is set, starts
// its walk and returns its key. A task already under that key is replaced
// (it keeps running, unlisted). Every copy the task queues starts no
// earlier than `delay_secs` after it was queued. InvalidInput for the root
// folder as source, which has no folder to be copied from.
Result<std::string> add_walkthrough_folder_task(bool move, const std::string& source,
                                                std::uint64_t size, bool is_folder,
                                                const std::string& destination,
                                                std::uint64_t delay_secs = 0,
                                                std::optional<ReplacedEntry> replaced = std::nullopt);

// Starts a new walk of the task (after a restart) and keeps its handle.
void start_walk(const SystemTaskPtr& task, const std::string& key);

// The transfer queue's report of one copy's end, for the task under
// `task_key`; nothing when the task or the copy is unknown to it.
Task<void> on_upload_complete(std::string task_key, std::string copy_key, std::uint64_t size,
                              TaskEnd end);

}  // namespace cloudapi::jobs
