// Deletes and renames in the tree follow the queued tasks; progress
// reports wait while a task is paused; cancelling cleans up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "transfers/queue/add_upload.hpp"
#include "transfers/queue/task_control.hpp"
#include "transfers/queue/upload_record.hpp"
#include "transfer_fixture.hpp"
#include "kit/clock.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi {

using cloudapi::kit::ManualClock;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::Task;
using cloudapi::kit::block_on;
using cloudapi::kit::clock;
using cloudapi::kit::spawn_task;
using cloudapi::kit::transfer_runtime;
using cloudapi::transfers::queue::TaskKind;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::transfers::queue::TransferTask;
using cloudapi::transfers::queue::TransferTaskPtr;
using cloudapi::transfers::queue::UploadSource;
using cloudapi::transfers::queue::UploadTask;
using cloudapi::transfers::queue::add_upload_task;
using cloudapi::transfers::queue::cancel_transfer_task;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::fs::ProcessInfo;

namespace {

using testing::TransferFixture;

// Feeds delete and rename events, progress reports and cancels to transfer tasks, then checks task
// status, queue, stored records and files on disk. The fixture base supplies the manager, the
// hand-off and the temporary files; the helpers here queue a task directly and read back the two
// views of the queue, in memory and in the store, so that a test can compare them after one event.
// Coroutines run to their end under block_on, except the paused progress reports, which are
// spawned because they return only once the manual clock moves or the task is cancelled.
class FileEvents : public TransferFixture {
protected:
    // The entry decides the kind of task: with one it is an Upload from a SourcePath, without one
    // a Copy from a RemotePath. The size is 100 whatever the file holds, and the progress test
    // counts on that as the full size.
    TransferTaskPtr queued(const std::string& parent, const std::string& name,
                           TaskStatus status = TaskStatus::WaitingforPreprocessing,
                           EntryPtr entry = nullptr, std::string source = "/src") {
        UploadTask record;
        record.source = UploadSource{entry ? UploadSource::SourcePath : UploadSource::RemotePath,
                                     std::move(source)};
        record.parent_path = parent;
        record.name = name;
        record.size = 100;
        // Testing entry next to std::move(entry) does not depend on argument order: make_shared
        // takes references, so the pointer is moved out only when the constructor runs, after both
        // arguments are evaluated.
        auto task = std::make_shared<TransferTask>(ProcessInfo{}, entry ? TaskKind::Upload : TaskKind::Copy,
                                                   record, std::move(entry), status, 0);
        manager_->insert_transfer_task(task);
        return task;
    }
    // Keeps the order of the snapshot, so a test can check a task's place in the queue as well as
    // its key.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& [key, task] : manager_->snapshot()) out.push_back(key);
        return out;
    }
    // Sorted, so the comparison does not depend on the order in which the store returns its
    // records.
    std::vector<std::string> stored_keys() const {
        std::vector<std::string> out;
        for (const auto& [key, value] : manager_->stored_records()) out.push_back(key);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(FileEvents, DeletingAFolderCancelsTheTasksBelowItOnly) {
    const auto inside = queued("/a/b", "c.txt");
    const auto itself = queued("/a", "b");
    // "/a/bc/d.txt" and, below, "/a/bc.txt" both begin with the text "/a/b" without lying under
    // that folder. Matching by bare text prefix would cancel them too.
    const auto sibling = queued("/a/bc", "d.txt");
    const auto other = queued("/a", "bc.txt");
    block_on(manager_->on_deleted("/a/b"));
    EXPECT_TRUE(inside->get_task_status().is(TaskStatus::Cancel));
    EXPECT_TRUE(itself->get_task_status().is(TaskStatus::Cancel));
    EXPECT_TRUE(sibling->get_task_status().is(TaskStatus::WaitingforPreprocessing));
    EXPECT_TRUE(other->get_task_status().is(TaskStatus::WaitingforPreprocessing));
}

TEST_F(FileEvents, ACopyRemovingTheFileItReplacesIsNotCancelledByThatDeletion) {
    const auto replacing = queued("/a", "c.txt", TaskStatus::Preprocessing);
    // The flag shields the task from the deletion of exactly its own path, "/a/c.txt". It is still
    // set when "/a" is deleted further down, and does not help there.
    replacing->set_clearing_destination(true);
    block_on(manager_->on_deleted("/a/c.txt"));
    EXPECT_TRUE(replacing->get_task_status().is(TaskStatus::Preprocessing));
    // Its folder going still takes it along.
    block_on(manager_->on_deleted("/a"));
    EXPECT_TRUE(replacing->get_task_status().is(TaskStatus::Cancel));
}

TEST_F(FileEvents, RenamingAFolderReKeysItsTasksInPlaceAndInTheStore) {
    queued("/z", "first.txt");
    // Queued between two others so that a rename done by removing and appending would show up as a
    // changed order.
    const auto moved = queued("/a", "x.txt");
    queued("/z", "last.txt");
    manager_->on_renamed("/a", "/b");
    EXPECT_EQ(keys(), (std::vector<std::string>{"/z/first.txt", "/b/x.txt", "/z/last.txt"}));
    EXPECT_EQ(moved->get_upload_record().parent_path, "/b");
    EXPECT_EQ(stored_keys(), (std::vector<std::string>{"/b/x.txt", "/z/first.txt", "/z/last.txt"}));
    // Not dirty means the new key has already been written, with no later dump needed.
    EXPECT_FALSE(manager_->is_upload_db_dirty());

    // A rename onto its own path changes and writes nothing.
    const auto before = std::filesystem::last_write_time(store_path());
    // The two spellings differ as text but name the same folder, "/b", so they must be brought to
    // one form before they are compared.
    manager_->on_renamed("/b/", "b");
    EXPECT_EQ(std::filesystem::last_write_time(store_path()), before);
    EXPECT_EQ(keys(), (std::vector<std::string>{"/z/first.txt", "/b/x.txt", "/z/last.txt"}));
}

TEST_F(FileEvents, ARenameKeepsTheOldNameForUploadsAlreadyUnderWay) {
    struct Case {
        TaskStatus status;
        bool keeps_old_path;
    };
    const std::vector<Case> cases = {
        {TaskStatus::Transfer, true},
        {TaskStatus::Inqueue, true},
        {TaskStatus::WaitingforPreprocessing, false},
    };
    for (const auto& c : cases) {
        const EntryPtr entry = written_file("old.txt", "x");
        const auto task = queued("/", "old.txt", c.status, entry, temp_file_of(entry).string());
        manager_->on_renamed("/old.txt", "/new.txt");
        EXPECT_EQ(task->get_upload_record().name, "new.txt");
        // The entry gets a stored name only if its upload was past preprocessing, and the record
        // must carry the same value, set or not.
        EXPECT_EQ(entry->get_stored_name_cell().has_value(), c.keeps_old_path);
        EXPECT_EQ(task->get_upload_record().stored_name, entry->get_stored_name_cell());
        EXPECT_TRUE(manager_->find("/new.txt"));
        // Clears the queue for the next case; a task left at "/new.txt" would let the next find
        // succeed even if that rename did nothing.
        manager_->remove_transfer_task(entry->get_id());
    }
}

TEST_F(FileEvents, ProgressWaitsWhilePausedAndNeverStoresTheFullSize) {
    // Declared before the ScopedClock that installs it, so it is destroyed after it.
    ManualClock clock;
    ScopedClock installed(clock);
    const auto task = queued("/a", "big.bin", TaskStatus::Transfer);
    // A report equal to the full size, 100 of 100, leaves the count at 0, while the 40 after it is
    // taken.
    block_on(task->update_transferred_size(100));
    EXPECT_EQ(task->get_transferred_size(), 0u);
    block_on(task->update_transferred_size(40));
    EXPECT_EQ(task->get_transferred_size(), 40u);

    task->pause_task();
    std::atomic<bool> done{false};
    // Captures nothing on purpose: a coroutine's parameters live in its frame, but captures would
    // stay in the lambda object. The flag is a bare pointer, so the atomic must outlive the job.
    auto report = [](TransferTaskPtr t, std::atomic<bool>* flag) -> Task<void> {
        co_await t->update_transferred_size(60);
        flag->store(true);
    };
    auto resumed = spawn_task(transfer_runtime(), report(task, &done));
    // The job must be asleep before the clock moves; an advance made earlier would not count
    // towards its wait.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(task->get_transferred_size(), 40u);
    EXPECT_TRUE(task->resume_task());
    clock.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(block_on(resumed.join()));
    EXPECT_TRUE(done.load());
    EXPECT_EQ(task->get_transferred_size(), 60u);

    // A cancel during the wait ends the waiting job.
    task->pause_task();
    // Still true from the first report, which would make the last check on it meaningless.
    done = false;
    auto waiting = spawn_task(transfer_runtime(), report(task, &done));
    // Gives the cancel a job to stop. The clock is not advanced again, so the join below returns
    // only because of the cancel.
    task->set_task_handle(waiting);
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    block_on(cancel_transfer_task(task));
    const auto outcome = block_on(waiting.join());
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().cancelled());
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(task->get_task_status().is(TaskStatus::Cancel));
}

TEST_F(FileEvents, CancellingAnUploadWithoutEntryDeletesOnlyItsOwnTemporaryFile) {
    const EntryPtr written = written_file("w.txt", "x");
    const auto temp_file = temp_file_of(written);
    UploadTask record;
    record.source = UploadSource{UploadSource::SourcePath, temp_file.string()};
    record.parent_path = "/a";
    record.name = "w.txt";
    // Built without an entry and never put in the manager, so the path in the record is all the
    // cancel has to find the file by.
    auto upload = std::make_shared<TransferTask>(ProcessInfo{}, TaskKind::Upload, record, nullptr,
                                                 TaskStatus::Inqueue, 0);
    block_on(cancel_transfer_task(upload));
    EXPECT_TRUE(upload->get_task_status().is(TaskStatus::Cancel));
    EXPECT_FALSE(std::filesystem::exists(temp_file));

    // A stored path outside the temporary folder is never deleted.
    const auto outside = base_ / "precious.txt";
    write(outside, "keep");
    // Only the path differs from the first upload, so the different outcome comes from where the
    // file lies.
    record.source.value = outside.string();
    auto stray = std::make_shared<TransferTask>(ProcessInfo{}, TaskKind::Upload, record, nullptr,
                                                TaskStatus::Inqueue, 0);
    block_on(cancel_transfer_task(stray));
    EXPECT_TRUE(std::filesystem::exists(outside));

    // A copy deletes nothing; with an entry the file system discards the upload.
    const auto copy = queued("/c", "c.txt");
    block_on(cancel_transfer_task(copy));
    EXPECT_TRUE(copy->get_task_status().is(TaskStatus::Cancel));
    const auto with_entry = queued("/", "e.txt", TaskStatus::Inqueue, written_file("e.txt", "y"));
    block_on(cancel_transfer_task(with_entry));
    // Four tasks were cancelled but one completion is recorded: only the upload with an entry
    // reached the hand-off, reported as not successful.
    EXPECT_EQ(hand_off_->completions(), (std::vector<std::pair<std::string, bool>>{{"e.txt", false}}));
}

// A cancelled upload leaves the path index and the listing (the file
// system's part); its written content goes with it instead of staying
// attached to an entry nobody reaches, to be deleted as junk at the next
// start under it.
TEST_F(FileEvents, ACancelledUploadReleasesItsWrittenContent) {
    const EntryPtr entry = written_file("c.txt", "content of a cancelled upload");
    // Read before the cancel, since the entry has no local file afterwards to take the path from.
    const auto temp_file = temp_file_of(entry);
    add_upload_task(*manager_, entry, ProcessInfo{}, false);
    const auto task = manager_->find("/c.txt");
    ASSERT_TRUE(task);
    block_on(cancel_transfer_task(task));
    EXPECT_TRUE(task->get_task_status().is(TaskStatus::Cancel));
    EXPECT_EQ(hand_off_->completions(), (std::vector<std::pair<std::string, bool>>{{"c.txt", false}}));
    EXPECT_FALSE(entry->get_local_entry());
    EXPECT_FALSE(std::filesystem::exists(temp_file));
}

}  // namespace
}  // namespace cloudapi
