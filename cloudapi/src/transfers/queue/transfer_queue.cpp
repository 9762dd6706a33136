/*
 * Keeps the queued uploads in two places that must agree: an ordered in-memory table of live tasks
 * and a key-value store holding one encoded record per task path. Queue operations change the
 * table under its lock, stop displaced tasks after releasing it, and raise a change counter with
 * each store change. Dumps compare that counter with the count last written, so they skip needless
 * writes and never mark a later change as saved. Saves requested at the same time gather in shared
 * rounds, in which one caller writes and the others wait. Deletes and renames of paths are carried
 * over to the tasks below them.
 */
#include "transfers/queue/transfer_queue.hpp"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "kit/data_dir.hpp"
#include "platform/read_file.hpp"
#include "kit/logging/logging.hpp"
#include "transfers/status_watch.hpp"
#include "transfers/queue/sealed_upload.hpp"
#include "transfers/queue/task_control.hpp"
#include "transfers/queue/temp_files.hpp"
#include "transfers/queue/upload_record.hpp"
#include "kit/async_event.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"
#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"
#include "transfers/queue/log_target.hpp"

namespace cloudapi::transfers::queue {

using kit::AsyncEvent;
using kit::BackgroundTaskFailed;
using kit::ErrorKind;
using kit::FileTime;
using kit::OrderedMap;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::clock;
using kit::fail;
using kit::filetime_from_system_clock;
using kit::get_data_dir;
using kit::spawn_blocking;
using kit::transfer_runtime;
using settings::KvStore;
using vfs::entry::EntryPtr;
using vfs::entry::TextCell;

namespace {


FileTime now_filetime() { return filetime_from_system_clock(clock().system_now()); }

// The error_code overload does not throw, so a path that cannot be examined counts as absent.
bool file_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

KvStore open_store(const std::filesystem::path& path, bool& set_aside) {
    // Taken before the load, because afterwards a first start and a damaged store could look
    // alike. With no file at first, `existed` is false and nothing is reported as set aside.
    const bool existed = file_exists(path);
    // Read first: the loader moves a damaged file aside and starts empty,
    // and the records it still holds whole are each an upload to keep.
    auto bytes = existed ? platform::read_whole_file(path) : Result<std::string>(std::string());
    KvStore store = KvStore::load_or_create(path);
    // The loader gives no direct sign of damage here. It is inferred from a file that was there
    // before the load and is gone after it.
    set_aside = existed && !file_exists(path);
    if (!set_aside) return store;
    // If the early read failed there are no bytes to decode, so the map is empty and the message
    // below reports 0 recovered records.
    const KvStore::Map readable = bytes ? KvStore::decode_readable(*bytes) : KvStore::Map();
    for (const auto& [key, value] : readable) store.set(key, value);
    if (auto saved = store.dump(); !saved) {
        TV_ERROR(kLogTarget, "the recovered upload records were not written to {}: {}", path.string(),
                 saved.error().diagnostic());
    }
    TV_ERROR(kLogTarget, "the upload store {} could not be read and was set aside; {} of its records were recovered",
            path.string(), readable.size());
    return store;
}

// Callers move the pointers out of the table and release its lock first, so stopping a job, or
// dropping the last reference to a task, does not happen under the table lock.
void abort_all(const std::vector<TransferTaskPtr>& tasks) {
    for (const auto& task : tasks) task->abort_task_handle();
}

}  // namespace

// Opening the store writes `store_set_aside_` through a reference. That member must therefore stay
// declared before `store_`, or its own initializer would run later and reset the flag to false.
// The dump time starts at now although nothing has been written yet.
TransferManager::TransferManager(
    std::filesystem::path store_path,
    std::optional<std::chrono::system_clock::time_point> spare_files_from)
    : spare_files_from_(spare_files_from.value_or(process_start_time())),
      store_(open_store(store_path, store_set_aside_)),
      last_dump_time_(now_filetime()) {}

// The counter is raised before a background save is spawned and lowered as that save's last step,
// so zero means none of them will touch this object again. The wait also ends once the runtime is
// shut down, since a save that no longer runs could never lower the counter.
TransferManager::~TransferManager() {
    // The process-wide queue lives to the end; queues of tests are dropped
    // and must not leave a write behind that still uses them.
    while (background_saves_.load() != 0 && !transfer_runtime().is_shut_down())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- store -------------------------------------------------------------------

VoidResult TransferManager::save_upload_record(const std::string& key, TaskKind kind,
                                               const UploadTask& record) {
    auto value = encode_upload_record(kind, record);
    if (!value) return std::unexpected(value.error());
    // The store changes first and the counter second. In the reverse order a dump could read the
    // raised count, copy the store without this record, and mark the record as written.
    store_.set(key, std::move(*value));
    mark_dirty();
    return {};
}

bool TransferManager::remove_upload_record(std::string_view key) {
    const bool existed = store_.remove(key);
    // Marked even when the key was absent; the cost is at most one needless write.
    mark_dirty();
    return existed;
}

// One step of the counter covers the whole batch. The counter only has to differ from the dumped
// count after a change, not equal the number of changes.
void TransferManager::remove_upload_records(const std::vector<std::string>& keys) {
    for (const auto& key : keys) store_.remove(key);
    mark_dirty();
}

bool TransferManager::is_upload_db_dirty() const {
    return change_count_.load() != dumped_count_.load();
}

VoidResult TransferManager::dump_upload_db() {
    // Read before the dump copies the store. If the count is 5 here and a change raises it to 6
    // during the write, only 5 is recorded as dumped and the store stays dirty.
    const std::uint64_t covered = change_count_.load();
    if (covered == dumped_count_.load()) return {};
    auto done = store_.dump();
    // The dumped count is left alone on failure, so the same changes are tried again by the next
    // dump.
    if (!done) return done;
    dump_count_.fetch_add(1);
    // Only the changes made before the dump took its copy count as written.
    std::uint64_t previous = dumped_count_.load();
    // Raises the dumped count but never lowers it. If one dump covering 7 ends before another
    // covering 5, the second finds 7 and stops. A failed exchange reloads `previous`, so the test
    // is repeated on the current value.
    while (previous < covered && !dumped_count_.compare_exchange_weak(previous, covered)) {
    }
    last_dump_time_.store(now_filetime());
    return {};
}

// One shared write of the store. Waiters hold it by shared pointer, so its result stays readable
// after the manager has let go of the round.
struct TransferManager::SaveRound {
    AsyncEvent done;
    // Set before `done`.
    VoidResult result;
};

Task<VoidResult> TransferManager::save_changes() {
    if (!save_each_change_.load()) co_return VoidResult{};
    // Fixes the goal at the time of the call; changes made later do not prolong the wait.
    const std::uint64_t wanted = change_count_.load();
    for (;;) {
        std::shared_ptr<SaveRound> round;
        bool lead = false;
        {
            // The check of the dumped count and the choice of leader share one lock, so a round
            // has exactly one leader. Say a leader writes count 5 while a caller wanting 6 waits:
            // that caller wakes, finds 5 < 6, and leads or joins the next round.
            std::lock_guard lock(save_mutex_);
            if (dumped_count_.load() >= wanted) break;
            if (!save_round_) {
                save_round_ = std::make_shared<SaveRound>();
                lead = true;
            }
            round = save_round_;
        }
        if (!lead) {
            co_await round->done.wait();
            // A write that failed fails those who waited for it; one that
            // took its copy before their change leaves them to the next.
            if (!round->result && dumped_count_.load() < wanted) co_return round->result;
            continue;
        }
        // The round ends whatever happens to this task, or every later
        // save would wait for it.
        std::exception_ptr thrown;
        try {
            auto dump = [this] { return dump_upload_db(); };
            round->result = co_await spawn_blocking(std::move(dump));
        } catch (const BackgroundTaskFailed&) {
            round->result = fail(ErrorKind::Io, "background task failed");
        } catch (...) {
            // Kept until the round has been closed and its waiters woken, then rethrown to the
            // leader's own caller. The waiters get the Io error instead.
            thrown = std::current_exception();
            round->result = fail(ErrorKind::Io, "the write of the upload store was stopped");
        }
        {
            std::lock_guard lock(save_mutex_);
            // Cleared before the event is set, so a woken waiter that needs another write finds no
            // finished round to join and can start a new one.
            save_round_.reset();
        }
        round->done.set();
        if (thrown) std::rethrow_exception(thrown);
        if (!round->result) co_return round->result;
    }
    co_return VoidResult{};
}

namespace {

Task<void> save_in_background(TransferManager& manager, std::atomic<std::size_t>& running) {
    try {
        auto saved = co_await manager.save_changes();
        if (!saved) {
            TV_ERROR(kLogTarget, "save the upload store returns error {}", saved.error().diagnostic());
        }
    } catch (...) {
    }
    // Must stay the last step: the destructor may finish as soon as the count reaches zero, and
    // `manager` and `running` are then gone. The catch-all above makes sure an exception cannot
    // skip it.
    running.fetch_sub(1);
}

}  // namespace

void TransferManager::save_changes_soon() {
    if (!save_each_change_.load()) return;
    // Raised before the spawn, not inside the new task, so the destructor cannot see zero while a
    // save is waiting to start.
    background_saves_.fetch_add(1);
    transfer_runtime().spawn(save_in_background(*this, background_saves_));
}

std::vector<std::pair<std::string, std::string>> TransferManager::stored_records() const {
    return store_.iterate();
}

// ---- table -----------------------------------------------------------------------

std::size_t TransferManager::get_task_count() const {
    std::shared_lock lock(table_mutex_);
    return table_.size();
}

TransferTaskPtr TransferManager::find(std::string_view task_path) const {
    std::shared_lock lock(table_mutex_);
    const TransferTaskPtr* task = table_.get(std::string(task_path));
    return task ? *task : nullptr;
}

// Scans the whole table and compares addresses only. `task` is never dereferenced, so a pointer to
// a task that no longer exists does no harm.
bool TransferManager::holds(const TransferTask* task) const {
    std::shared_lock lock(table_mutex_);
    for (const auto& [key, held] : table_) {
        if (held.get() == task) return true;
    }
    return false;
}

// The copied pointers keep the tasks alive, so callers can walk the list and await without the
// lock. A task in it may have left the table meanwhile.
std::vector<std::pair<std::string, TransferTaskPtr>> TransferManager::snapshot() const {
    std::shared_lock lock(table_mutex_);
    std::vector<std::pair<std::string, TransferTaskPtr>> out;
    out.reserve(table_.size());
    for (const auto& [key, task] : table_) out.emplace_back(key, task);
    return out;
}

void TransferManager::insert_transfer_task(TransferTaskPtr task) {
    const std::string key = task->get_task_path();
    const auto [kind, record] = task->get_kind_and_record();
    // A record that cannot be encoded is only logged. The task is still queued and can run, but
    // the store does not hold its current record.
    if (auto saved = save_upload_record(key, kind, record); !saved) {
        TV_WARN(kLogTarget, "save upload record {} returns error {}", key, saved.error().diagnostic());
    }
    task->set_manager(this);
    std::vector<TransferTaskPtr> replaced;
    {
        std::unique_lock lock(table_mutex_);
        // Erased and then appended, rather than replaced in place, so a path queued again goes to
        // the back of the queue. Its record needs no removal, as the new one was saved under the
        // same key.
        if (TransferTaskPtr* old = table_.get(key)) {
            replaced.push_back(std::move(*old));
            table_.erase(key);
        }
        table_.try_emplace(key, std::move(task));
    }
    abort_all(replaced);
    save_changes_soon();
}

void TransferManager::remove_transfer_task(std::string_view entry_id, bool dump_now) {
    std::vector<TransferTaskPtr> removed;
    std::vector<std::string> keys;
    {
        std::unique_lock lock(table_mutex_);
        for (auto it = table_.begin(); it != table_.end();) {
            const EntryPtr entry = it->second->get_task_entry();
            if (entry && entry->get_id() == entry_id) {
                keys.push_back(it->first);
                removed.push_back(std::move(it->second));
                it = table_.erase(it);
            } else {
                ++it;
            }
        }
    }
    abort_all(removed);
    // Without a match the store is not marked dirty and no dump is made.
    if (removed.empty()) return;
    remove_upload_records(keys);
    // The result can be ignored because a failed dump leaves the store dirty for a later one.
    if (dump_now) (void)dump_upload_db();
}

void TransferManager::update_upload_info_in_db(std::string_view entry_id) {
    // The pointer is copied out under the read lock and keeps the task alive, so the record is
    // changed and encoded without holding the table.
    TransferTaskPtr found;
    {
        std::shared_lock lock(table_mutex_);
        for (const auto& [key, task] : table_) {
            const EntryPtr entry = task->get_task_entry();
            if (entry && entry->get_id() == entry_id) {
                found = task;
                break;
            }
        }
    }
    if (!found) return;
    const EntryPtr entry = found->get_task_entry();
    if (!entry) return;
    const auto info = entry->get_upload_info_string();
    // The live record is changed first, then read back whole and stored, so the table and the
    // store carry the same state. The file itself waits for a later dump.
    found->with_record_write([&](TaskKind, UploadTask& record) { record.upload_info_string = info; });
    const std::string key = found->get_task_path();
    const auto [kind, record] = found->get_kind_and_record();
    if (auto saved = save_upload_record(key, kind, record); !saved) {
        TV_WARN(kLogTarget, "update upload info into db by key {} returns error {}", key,
                saved.error().diagnostic());
    }
}

Task<void> TransferManager::on_deleted(std::string path) {
    TV_DEBUG(kLogTarget, "transfer_task on_deleted {}", path);
    const VPath deleted(path);
    // Works on a snapshot because cancelling awaits, which must not happen under the table lock.
    for (auto& [key, task] : snapshot()) {
        if (!VPath(key).starts_with(deleted)) continue;
        // A task that is clearing its own destination causes this very deletion and must survive
        // it. The exemption covers only the exact path: deleting a folder above it still cancels
        // the task.
        if (task->is_clearing_destination() && VPath(key) == deleted) continue;
        co_await cancel_transfer_task(task);
    }
}

namespace {

// The phase a task is in for the rename rule: its status, or the status it
// returns to when it is in Error, FatalError or Pause.
TaskStatus rename_phase(const TransferTask& task) {
    const TaskStatus status = task.get_task_status();
    // A task that failed or was paused during Transfer counts as being in Transfer, since it may
    // already have begun writing under the old name.
    if (status.is(TaskStatus::Error) || status.is(TaskStatus::FatalError))
        return task.get_retry_status();
    if (status.is(TaskStatus::Pause)) return task.get_status_before_pause();
    return status;
}

// The task path under `new_root` that lies where `path` lies under `old_root`;
// none when `path` is not under `old_root`.
std::optional<VPath> moved_path(const VPath& path, const VPath& old_root, const VPath& new_root) {
    if (!path.starts_with(old_root)) return std::nullopt;
    VPath out = new_root;
    const auto& parts = path.components();
    // Appends the components beyond the old root. With `/a/b/c`, old root `/a` and new root `/x`,
    // the loop starts at index 1 and gives `/x/b/c`; a path equal to the old root gives `/x`
    // itself.
    for (std::size_t i = old_root.components().size(); i < parts.size(); ++i) out = out.join(parts[i]);
    return out;
}

}  // namespace

void TransferManager::on_renamed(std::string_view old_path, std::string_view new_path) {
    TV_DEBUG(kLogTarget, "on_renamed from {} to {}", old_path, new_path);
    const VPath old_root(old_path);
    const VPath new_root(new_path);
    if (old_root == new_root) return;

    std::vector<TransferTaskPtr> dropped;
    bool matched = false;
    {
        // Held exclusively for the whole re-keying, so no reader sees a task whose record has its
        // new path while the table still has the old key.
        std::unique_lock lock(table_mutex_);
        std::vector<std::pair<std::string, std::string>> rekeyed;  // old key -> new key
        for (auto& [key, task] : table_) {
            if (!VPath(key).starts_with(old_root)) continue;
            matched = true;
            const std::string before = task->get_task_path();
            const EntryPtr entry = task->get_task_entry();
            // A sealed file's shown name is its view's, which the rename has
            // already changed: where it lay is the key it was queued under.
            // Its record names the stored (sealed) file, which the storage
            // rename has already given its new name too.
            const bool sealed = entry && entry->get_decrypted_view();
            // A task whose shown name changed since it was queued no longer
            // lies under the old path: it is left as it is.
            const auto target = moved_path(VPath(sealed ? key : before), old_root, new_root);
            if (!target || target->is_root()) continue;

            // Copied before the record is rewritten below, because a sealed file's old stored name
            // is built from the old parent and name.
            const UploadTask queued = task->get_upload_record();
            std::optional<std::string> stored_name;
            if (entry) {
                // The cell is filled only while empty. After two renames during one upload it
                // still holds the name from before the first, where the writing began.
                const TaskStatus phase = rename_phase(*task);
                // An upload that may already write under the old name is put
                // in place under the new one once it is complete. A sealed
                // file's old stored name is the one its record still holds;
                // a sealed file below a renamed folder keeps its own name.
                if ((phase.is(TaskStatus::Preprocessing) || phase.is(TaskStatus::Transfer) ||
                     phase.is(TaskStatus::Inqueue)) &&
                    !entry->get_stored_name_cell()) {
                    if (!sealed) {
                        entry->set_optional_text(TextCell::StoredName, old_path);
                    } else if (VPath(key) == old_root) {
                        entry->set_optional_text(
                            TextCell::StoredName,
                            VPath(queued.parent_path).join(queued.name).str());
                    }
                }
                stored_name = entry->get_stored_name_cell();
            }
            task->with_record_write([&](TaskKind, UploadTask& record) {
                record.parent_path = target->parent().str();
                record.name = sealed ? entry->get_name() : std::string(target->file_name());
                if (entry) {
                    record.stored_name = stored_name;
                    // A moved file's old version is deleted where the move put it.
                    record.shadow_id = entry->get_shadow_id();
                }
                if (sealed) record.stored_folder = stored_folder_of_entry(*entry);
            });
            const std::string after = task->get_task_path();
            const std::string& saved_under = sealed ? key : before;
            // When the path is unchanged, the save below simply overwrites the record under the
            // same key.
            if (after != saved_under) remove_upload_record(saved_under);
            const auto [kind, record] = task->get_kind_and_record();
            (void)save_upload_record(after, kind, record);
            if (after != key) rekeyed.emplace_back(key, after);
        }
        if (!rekeyed.empty()) {
            std::unordered_map<std::string, std::string> new_keys(rekeyed.begin(), rekeyed.end());
            // The table is rebuilt so that a renamed task keeps its place. If `/a` becomes `/b`
            // while another `/b` is queued, an earlier `/b` is taken out of `next` again, and a
            // later one finds its key occupied and is dropped.
            OrderedMap<std::string, TransferTaskPtr> next;
            // A task already queued under a new key gives way to the renamed task.
            for (auto& [key, task] : table_) {
                const auto moved = new_keys.find(key);
                if (moved != new_keys.end()) {
                    if (TransferTaskPtr* other = next.get(moved->second)) {
                        dropped.push_back(std::move(*other));
                        next.erase(moved->second);
                    }
                    next.try_emplace(moved->second, std::move(task));
                } else if (!next.contains(key)) {
                    next.try_emplace(key, std::move(task));
                } else {
                    dropped.push_back(std::move(task));
                }
            }
            table_ = std::move(next);
        }
    }
    abort_all(dropped);
    if (matched) (void)dump_upload_db();
}

// ---- scheduler and record helpers ------------------------------------------------

void TransferManager::move_to_end(const std::string& key, const TransferTask* task) {
    std::unique_lock lock(table_mutex_);
    TransferTaskPtr* held = table_.get(key);
    // The key may have been taken by a newer task since the caller looked; that one keeps its
    // place.
    if (!held || held->get() != task) return;
    TransferTaskPtr moved = std::move(*held);
    table_.erase(key);
    table_.try_emplace(key, std::move(moved));
}

void TransferManager::remove_tasks(
    const std::vector<std::pair<std::string, TransferTaskPtr>>& ended) {
    std::unique_lock lock(table_mutex_);
    for (const auto& [key, task] : ended) {
        const TransferTaskPtr* held = table_.get(key);
        // Compares the task as well as the key: if a path was queued again after its old task
        // ended, the new task stays. Stored records are not touched here.
        if (held && *held == task) table_.erase(key);
    }
}

void TransferManager::merge_restored(std::vector<TransferTaskPtr> restored) {
    // One lock covers the whole batch, so readers see either none of the restored tasks or all
    // that were added.
    std::unique_lock lock(table_mutex_);
    for (auto& task : restored) {
        task->set_manager(this);
        table_.try_emplace(task->get_task_path(), std::move(task));
    }
}

void TransferManager::publish(UploadQueueUpdate update) {
    // Must come before the next line, which moves the rows out of `update`.
    send_status(UploadTasksStatus{update.rows, update.task_count});
    updates_.send(std::move(update));
}

TransferManager& transfer_queue() {
    // Constructed on the first call, which therefore also loads the store. The language makes
    // concurrent first calls wait for that one construction.
    static TransferManager manager(get_data_dir() / "tavrin.db");
    return manager;
}

}  // namespace cloudapi::transfers::queue
