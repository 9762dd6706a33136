#include "jobs/system_tasks.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include "vfs/fs/delete.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/fs/dir_handles.hpp"
#include "vfs/fs/other_names.hpp"
#include "vfs/fs/process_info.hpp"
#include "vfs/fs/rename.hpp"
#include "kit/logging/logging.hpp"
#include "jobs/move_leftovers.hpp"
#include "transfers/status_watch.hpp"
#include "task_owner_listener.hpp"
#include "transfers/queue/add_copy.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"
#include "kit/utf8.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::jobs {

using kit::ErrorKind;
using kit::FileTime;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::clock;
using kit::fail;
using kit::filetime_now;
using kit::kFileTimeTicksPerSecond;
using kit::spawn_task;
using kit::transfer_runtime;
using kit::utf8_lossy;
using transfers::SystemTaskCountStatus;
using transfers::send_status;
using transfers::queue::FileCopyRequest;
using transfers::queue::TaskEnd;
using transfers::queue::TaskOwner;
using transfers::queue::add_file_copy_task;
using transfers::queue::transfer_queue;
using vfs::find_by_path;
using vfs::get_file_system;
using vfs::entry::EntryPtr;
using vfs::fs::ProcessInfo;
using vfs::fs::create_dir_by_path;
using vfs::fs::new_process_info;
using vfs::fs::read_dir;
using vfs::fs::remove_path;
using vfs::fs::rename_by_path;

namespace {

constexpr const char* kLogTarget = "cloudapi::system_tasks";
constexpr const char* kWalkProcess = "WalkthroughFolder::run";
constexpr const char* kFinishProcess = "WalkthroughFolder::on_upload_complete";

void record_failure(WalkthroughFolder& task, std::string message) {
    TV_ERROR(kLogTarget, "{}", message);
    task.record_error(std::move(message));
}

// The item's path below `base`, or nothing when it is not below it.
std::optional<std::vector<std::string>> relative_parts(const VPath& item, const VPath& base) {
    if (!item.starts_with(base)) return std::nullopt;
    const auto& parts = item.components();
    return std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(base.components().size()),
                                    parts.end());
}

std::string joined(const std::string& folder, const std::vector<std::string>& parts) {
    VPath path(folder);
    for (const auto& part : parts) path = path.join(part);
    return path.str();
}

// Queues the copy of one file into `dest_folder`; `with_error` adds the
// failure's text to the recorded message (for the task's own source file).
void queue_copy(WalkthroughFolder& task, const std::string& key, const std::string& path,
                std::uint64_t size, const std::string& dest_folder, bool with_error) {
    FileCopyRequest request;
    request.source_path = path;
    request.size = size;
    request.dest_folder = dest_folder;
    request.delay_secs = task.delay_secs;
    request.owner = TaskOwner{TaskOwner::SystemTask, key, {}};
    request.paused = task.is_paused();
    task.counters.total_files.fetch_add(1);
    auto queued = add_file_copy_task(transfer_queue(), std::move(request));
    if (!queued) {
        task.counters.failed_files.fetch_add(1);
        task.keep_source(path);
        std::string message = "Error while adding file copy task for " + path;
        if (with_error) message += ": " + queued.error().display();
        record_failure(task, std::move(message));
        return;
    }
    task.counters.total_bytes.fetch_add(size);
    task.add_pending_file(std::move(*queued), path);
}

// A folder item that failed: its source stays.
void folder_failed(WalkthroughFolder& task, const std::string& path, std::string message) {
    task.counters.total_folders.fetch_add(1);
    task.counters.failed_folders.fetch_add(1);
    task.keep_source(path);
    record_failure(task, std::move(message));
}

// The whole move arrived: nothing of the source had to be kept.
bool source_may_go(const WalkthroughFolder& task) {
    return !task.keeps_sources() && task.counters.cancelled_files.load() == 0;
}

// Whether a file still has the time the walk saw. A time kept in whole
// seconds (a listing restored from the directory cache, a storage that
// gives seconds) matches the same second of a finer one.
bool same_write_time(FileTime walked, FileTime now) {
    if (walked == now) return true;
    if (walked % kFileTimeTicksPerSecond != 0 && now % kFileTimeTicksPerSecond != 0) return false;
    return walked / kFileTimeTicksPerSecond == now / kFileTimeTicksPerSecond;
}

// Deletes what of the source the move copied: each copied file only while
// it is as the walk read it (size and modification time), then the folders
// left empty. Everything else stays where it is, and is counted: a file
// whose copy was skipped or never queued, a file changed since, an item
// added to the source during the move; none of them exists elsewhere.
Task<void> remove_moved_sources(WalkthroughFolder& task) {
    auto& fs = *get_file_system();
    const ProcessInfo process = new_process_info(kFinishProcess);
    const auto kept = task.kept_sources();
    const auto walked = task.walked();
    std::size_t stayed = kept.size();
    std::set<VPath> walked_paths;
    for (const WalkedItem& item : walked) walked_paths.insert(VPath(item.path));
    const auto removal = moved_source_removal(task.source.path, task.source.is_dir, walked, kept);
    for (const WalkedItem& file : removal.files) {
        // The tree's own entry, not a fresh listing: a cloud listing shows a
        // file's upload time, so a source whose pending upload lands during
        // the move would look changed though its bytes are what the copy read.
        auto now = co_await find_by_path(fs, file.path, false, false);
        if (!now) {
            if (now.error().kind() != ErrorKind::NotFound) ++stayed;
            continue;
        }
        if ((*now)->is_dir() || (*now)->get_size() != file.size ||
            !same_write_time(file.write_time, (*now)->get_attr().write_time)) {
            ++stayed;
            continue;
        }
        auto removed = co_await remove_path(fs, process, file.path, false, true, false);
        if (!removed) {
            ++stayed;
            TV_ERROR(kLogTarget, "moved source {} not deleted: {}", file.path, removed.error().display());
        }
    }
    for (const std::string& folder : removal.folders) {
        auto listed = co_await read_dir(fs, process, folder, true, false, false);
        if (!listed) continue;
        if (!listed->empty()) {
            // What the walk never met stays, and is counted here; walked
            // items that stayed were counted above.
            for (const EntryPtr& child : *listed) {
                if (!walked_paths.contains(VPath(utf8_lossy(child->get_path())))) ++stayed;
            }
            continue;
        }
        auto removed = co_await remove_path(fs, process, folder, false, true, false);
        if (!removed) {
            TV_ERROR(kLogTarget, "moved source {} not deleted: {}", folder, removed.error().display());
        }
    }
    if (stayed > 0) {
        record_failure(task, "Source " + task.source.path + ": " + std::to_string(stayed) +
                                 " items were not copied and stay there");
    }
}

// The entry a move replaces goes once the move has finished; when the
// source was kept it gets its name back (a name taken meanwhile keeps it
// set aside, and says so in the log).
Task<void> settle_replaced(const WalkthroughFolder& task, const ReplacedEntry& replaced) {
    auto& fs = *get_file_system();
    if (source_may_go(task)) {
        auto removed = co_await remove_path(fs, new_process_info(kFinishProcess), replaced.aside_path,
                                            false, true, false);
        if (!removed) {
            TV_ERROR(kLogTarget, "replaced entry {} not deleted: {}", replaced.aside_path,
                     removed.error().display());
        }
        co_return;
    }
    const std::string back = VPath(replaced.aside_path).parent().join(replaced.name).str();
    auto restored = co_await rename_by_path(fs, new_process_info(kFinishProcess),
                                            replaced.aside_path, back, true);
    if (!restored) {
        TV_ERROR(kLogTarget, "replaced entry {} not put back as {}: {}", replaced.aside_path, back,
                 restored.error().display());
    }
}

Task<void> finish_task(SystemTaskPtr task) {
    if (task->delete_source) co_await remove_moved_sources(*task);
    if (task->replaced) co_await settle_replaced(*task, *task->replaced);
    task->set_status(SystemTaskStatus::Finished);
}

// The walk's end and the last report may both see the finishing condition;
// only one of them finishes.
Task<bool> finish_if_done(SystemTaskPtr task) {
    if (task->status() != SystemTaskStatus::Scanned || task->has_pending_files()) co_return false;
    if (!task->claim_finish()) co_return false;
    co_await finish_task(std::move(task));
    co_return true;
}

Task<void> walk_folder(WalkthroughFolder& task, const std::string& key, const WalkItem& item,
                       const std::string& dest, std::deque<WalkItem>& queue) {
    auto& fs = *get_file_system();
    auto listed = co_await read_dir(fs, new_process_info(kWalkProcess), item.path, false, true, false);
    if (!listed) {
        folder_failed(task, item.path,
                      "Error while scanning folder " + item.path + ": " + listed.error().display());
        co_return;
    }
    task.counters.total_folders.fetch_add(1);
    if (listed->empty()) {
        auto made = co_await create_dir_by_path(fs, dest, new_process_info(kWalkProcess));
        if (!made) {
            folder_failed(task, item.path,
                          "Error while creating folder " + dest + ": " + made.error().display());
        }
        co_return;
    }
    std::vector<EntryPtr> children = std::move(*listed);
    std::stable_sort(children.begin(), children.end(), [](const EntryPtr& a, const EntryPtr& b) {
        return a->get_attr().write_time > b->get_attr().write_time;
    });
    for (const EntryPtr& child : children) {
        const std::string path = utf8_lossy(child->get_path());
        if (task.delete_source) {
            task.add_walked(WalkedItem{path, child->is_dir(), child->get_size(), child->get_attr().write_time});
        }
        if (child->is_dir()) {
            queue.push_back(WalkItem{path, 0, true});
        } else {
            queue_copy(task, key, path, child->get_size(), dest, false);
        }
    }
}

// A file moved on its own: its size and time as the copy is queued, for the
// check before its deletion. Not found, it is not recorded, and stays.
Task<void> record_walked_source(WalkthroughFolder& task) {
    auto entry = co_await find_by_path(*get_file_system(), task.source.path, false, false);
    if (!entry) co_return;
    task.add_walked(WalkedItem{task.source.path, false, (*entry)->get_size(), (*entry)->get_attr().write_time});
}

Task<void> run_walk(SystemTaskPtr task, std::string key) {
    task->set_status(SystemTaskStatus::Scanning);
    const VPath base = VPath(task->source.path).parent();
    std::deque<WalkItem> queue{task->source};
    while (!queue.empty()) {
        while (task->is_paused()) co_await clock().sleep(std::chrono::seconds(1));
        const WalkItem item = queue.front();
        const auto relative = relative_parts(VPath(item.path), base);
        if (!relative) {
            folder_failed(*task, item.path, "Error while getting relative path of " + item.path);
        } else if (!item.is_dir) {
            if (task->delete_source) co_await record_walked_source(*task);
            queue_copy(*task, key, item.path, item.size, task->dest_path, true);
        } else {
            co_await walk_folder(*task, key, item, joined(task->dest_path, *relative), queue);
        }
        queue.pop_front();
    }
    task->set_status(SystemTaskStatus::Scanned);
    co_await finish_if_done(task);
}

}  // namespace

void WalkCounters::reset() {
    for (auto* counter : {&total_folders, &total_files, &total_bytes, &done_bytes, &failed_folders,
                          &failed_files, &finished_files, &skipped_files, &cancelled_files}) {
        counter->store(0);
    }
}

WalkthroughFolder::WalkthroughFolder(WalkItem source_item, std::string dest, std::uint64_t delay,
                                     bool move, std::optional<ReplacedEntry> replaced_entry)
    : source(std::move(source_item)),
      dest_path(std::move(dest)),
      delay_secs(delay),
      delete_source(move),
      replaced(std::move(replaced_entry)),
      created_time(filetime_now()) {}

void WalkthroughFolder::set_status(SystemTaskStatus status) {
    // Only a restart takes a task out of Cancelled: a walk or a report that
    // was under way when the cancel came must not revive it.
    const bool changed = status_.with_write([&](SystemTaskStatus& current) {
        if (current == SystemTaskStatus::Cancelled) return false;
        current = status;
        return true;
    });
    if (changed && status == SystemTaskStatus::Finished) finish_time_.set(filetime_now());
}

void WalkthroughFolder::record_error(std::string message) {
    errors_.with_write([&](std::vector<SystemTaskError>& errors) {
        errors.push_back(SystemTaskError{filetime_now(), std::move(message)});
    });
}

using PendingFiles = std::unordered_map<std::string, std::string>;

std::vector<std::string> WalkthroughFolder::pending_files() const {
    return pending_.with_read([](const PendingFiles& files) {
        std::vector<std::string> keys;
        keys.reserve(files.size());
        for (const auto& [key, source] : files) keys.push_back(key);
        return keys;
    });
}

bool WalkthroughFolder::has_pending_files() const {
    return pending_.with_read([](const PendingFiles& files) { return !files.empty(); });
}

void WalkthroughFolder::add_pending_file(std::string key, std::string source_path) {
    pending_.with_write([&](PendingFiles& files) {
        files.insert_or_assign(std::move(key), std::move(source_path));
    });
}

bool WalkthroughFolder::remove_pending_file(const std::string& key) {
    return pending_.with_write([&](PendingFiles& files) { return files.erase(key) > 0; });
}

bool WalkthroughFolder::is_pending_file(const std::string& key) const {
    return pending_.with_read([&](const PendingFiles& files) { return files.contains(key); });
}

std::optional<std::string> WalkthroughFolder::pending_source(const std::string& key) const {
    return pending_.with_read([&](const PendingFiles& files) -> std::optional<std::string> {
        const auto it = files.find(key);
        if (it == files.end()) return std::nullopt;
        return it->second;
    });
}

void WalkthroughFolder::add_walked(WalkedItem item) {
    walked_.with_write([&](std::vector<WalkedItem>& items) { items.push_back(std::move(item)); });
}

void WalkthroughFolder::keep_source(std::string source_path) {
    kept_.with_write([&](std::vector<std::string>& paths) { paths.push_back(std::move(source_path)); });
}

bool WalkthroughFolder::keeps_sources() const {
    return kept_.with_read([](const std::vector<std::string>& paths) { return !paths.empty(); });
}

void WalkthroughFolder::reset_for_restart(std::vector<std::string> cancelled) {
    status_.set(SystemTaskStatus::Pending);
    counters.reset();
    pending_.set({});
    walked_.set({});
    kept_.set({});
    earlier_cancels_.set(std::unordered_multiset<std::string>(cancelled.begin(), cancelled.end()));
    errors_.set({});
    finish_claimed_.store(false);
}

bool WalkthroughFolder::take_earlier_cancel(const std::string& key) {
    return earlier_cancels_.with_write([&](std::unordered_multiset<std::string>& keys) {
        const auto it = keys.find(key);
        if (it == keys.end()) return false;
        keys.erase(it);
        return true;
    });
}

SystemTaskTable& system_tasks() {
    // Never destroyed: walks and reports on runtime threads may still look
    // tasks up while the process exits.
    static auto* table = [] {
        install_task_owner_listener();
        return new SystemTaskTable;
    }();
    return *table;
}

std::string format_system_task_key(const std::string& source, const std::string& dest_path) {
    return source + ":" + dest_path;
}

std::uint64_t count_unfinished_system_tasks() {
    std::uint64_t count = 0;
    system_tasks().for_each([&](const std::string&, const SystemTaskPtr& task) {
        const auto status = task->status();
        if (status != SystemTaskStatus::Finished && status != SystemTaskStatus::Cancelled) ++count;
    });
    return count;
}

void publish_system_task_count() { send_status(SystemTaskCountStatus{count_unfinished_system_tasks()}); }

void start_walk(const SystemTaskPtr& task, const std::string& key) {
    task->set_walk_handle(spawn_task(transfer_runtime(), run_walk(task, key)));
}

Result<std::string> add_walkthrough_folder_task(bool move, const std::string& source,
                                                std::uint64_t size, bool is_folder,
                                                const std::string& destination,
                                                std::uint64_t delay_secs,
                                                std::optional<ReplacedEntry> replaced) {
    if (VPath(source).is_root()) {
        return fail(ErrorKind::InvalidInput, "the root folder cannot be copied or moved");
    }
    auto task = std::make_shared<WalkthroughFolder>(WalkItem{source, size, is_folder}, destination,
                                                    delay_secs, move, std::move(replaced));
    std::string key = format_system_task_key(source, destination);
    // In the table before the walk can queue a copy whose end is reported.
    system_tasks().insert_or_assign(key, task);
    start_walk(task, key);
    publish_system_task_count();
    return key;
}

Task<void> on_upload_complete(std::string task_key, std::string copy_key, std::uint64_t size,
                              TaskEnd end) {
    const auto found = system_tasks().get(task_key);
    if (!found) co_return;
    const SystemTaskPtr& task = *found;
    if (!task->is_pending_file(copy_key)) co_return;
    if (end == TaskEnd::Cancelled) {
        if (task->take_earlier_cancel(copy_key)) co_return;
        // The copy stays outstanding: the task cannot finish until restarted.
        task->counters.cancelled_files.fetch_add(1);
        co_return;
    }
    // A skipped or failed copy left its file at the source, kept before the
    // report can let the task finish.
    if (end == TaskEnd::Skipped || end == TaskEnd::Failed) {
        if (auto source = task->pending_source(copy_key)) {
            if (end == TaskEnd::Failed) record_failure(*task, "Error while copying " + *source + " to " + copy_key);
            task->keep_source(std::move(*source));
        }
    }
    if (!task->remove_pending_file(copy_key)) co_return;
    if (end == TaskEnd::Finished) {
        task->counters.done_bytes.fetch_add(size);
        task->counters.finished_files.fetch_add(1);
    } else if (end == TaskEnd::Failed) {
        task->counters.failed_files.fetch_add(1);
    } else {
        task->counters.done_bytes.fetch_add(size);
        task->counters.skipped_files.fetch_add(1);
    }
    const bool done = co_await finish_if_done(task);
    if (done) publish_system_task_count();
}

}  // namespace cloudapi::jobs
