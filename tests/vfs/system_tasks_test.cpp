/*
 * Drives background folder copies and moves from start to end and checks what they queue, count,
 * report and delete. A test writes a source tree, starts a task and waits until its walk has
 * queued the copies. It then plays the transfer queue's part by reporting the end of each copy
 * through on_upload_complete; one test runs real scheduler passes instead. The task finishes once
 * no copy is outstanding, and a move removes from its source what arrived. Task and reports meet
 * through the key "source:destination", so a report must carry the key of the task that queued the
 * copy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "vfs/fs/process_info.hpp"
#include "jobs/system_task_control.hpp"
#include "jobs/system_tasks.hpp"
#include "transfers/queue/file_system_upload_hand_off.hpp"
#include "transfers/queue/scheduler.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::jobs::SystemTaskPtr;
using cloudapi::jobs::SystemTaskStatus;
using cloudapi::jobs::add_walkthrough_folder_task;
using cloudapi::jobs::count_unfinished_system_tasks;
using cloudapi::jobs::on_upload_complete;
using cloudapi::jobs::reap_cancelled_system_tasks_once;
using cloudapi::jobs::restart_copy_task;
using cloudapi::jobs::system_tasks;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::VPath;
using cloudapi::transfers::queue::SchedulerState;
using cloudapi::transfers::queue::TaskEnd;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::transfers::queue::run_scheduler_pass;
using cloudapi::transfers::queue::transfer_queue;
using cloudapi::vfs::fs::create_dir_with_api;
using cloudapi::transfers::queue::install_upload_hand_off;
using cloudapi::vfs::fs::remove_api_entry;

namespace {

namespace stdfs = std::filesystem;

// Waits at most 5 s for the condition.
bool eventually(const std::function<bool()>& condition) {
    // 500 rounds of 10 ms make the 5 s. The condition runs on the calling thread and may run up to
    // 501 times, so it can also do work on each call, as the scheduler pass in a test below does.
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, for a condition that came true during the final sleep.
    return condition();
}

// The transfer queue and the task table are reached through free functions and are not members of
// the fixture, so what a test leaves in them would be seen by the next one.
class SystemTaskTest : public VfsTest {
protected:
    void TearDown() override {
        // Several tests use the same source and destination, hence the same task key and copy
        // paths. A leftover entry would mix with theirs, so both tables are emptied before the
        // base fixture goes down.
        transfer_queue().remove_tasks(transfer_queue().snapshot());
        system_tasks().clear();
        VfsTest::TearDown();
    }

    // Registers the task and looks it up again by the returned key, so the test holds the same
    // object that later completion reports act on. The size matters for a single file; folder
    // tests leave it at 0.
    SystemTaskPtr start(bool move, const std::string& source, bool is_dir, const std::string& dest,
                        std::uint64_t size = 0) {
        auto key = add_walkthrough_folder_task(move, source, size, is_dir, dest);
        EXPECT_TRUE(key) << key.error().display();
        auto task = system_tasks().get(*key).value_or(nullptr);
        EXPECT_TRUE(task);
        return task;
    }

    static bool walked(const SystemTaskPtr& task) {
        return eventually([&] {
            const auto status = task->status();
            // Scanned means that the walk is over while copies are still outstanding. Finished
            // counts too, since a task that moved on between two polls would otherwise be waited
            // for until the time-out.
            return status == SystemTaskStatus::Scanned || status == SystemTaskStatus::Finished;
        });
    }

    // The keys of the copies queued into /fake/dst, in queue order.
    static std::vector<std::string> queued() {
        std::vector<std::string> keys;
        for (const auto& [key, task] : transfer_queue().snapshot()) {
            // Copies to other destinations, such as /local/dst, are left out; the order of the
            // snapshot is kept because a test compares it.
            if (key.starts_with("/fake/dst/")) keys.push_back(key);
        }
        return keys;
    }

    void set_age(const stdfs::path& file, int minutes_ago) {
        // Sets the modification time explicitly, so that newest-first order does not depend on how
        // quickly the files were written one after the other.
        stdfs::last_write_time(file, stdfs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
    }
};

TEST_F(SystemTaskTest, AFolderIsWalkedBreadthFirstNewestFirstAndFinishesWhenEveryCopyIsReported) {
    write_file(local_root / "src" / "old.txt", "old");
    write_file(local_root / "src" / "new.txt", "newer");
    write_file(local_root / "src" / "sub" / "deep.txt", "deep");
    stdfs::create_directories(local_root / "src" / "empty");
    set_age(local_root / "src" / "old.txt", 60);
    set_age(local_root / "src" / "new.txt", 1);

    const auto task = start(false, "/local/src", true, "/fake/dst");
    ASSERT_TRUE(walked(task));
    EXPECT_EQ(task->status(), SystemTaskStatus::Scanned);
    // new.txt (1 minute old) comes before old.txt (60 minutes), and deep.txt comes last because
    // the files of a folder are queued before those of its subfolders.
    EXPECT_EQ(queued(), (std::vector<std::string>{"/fake/dst/src/new.txt", "/fake/dst/src/old.txt",
                                                  "/fake/dst/src/sub/deep.txt"}));
    // The empty folder is made at the destination; the others come with
    // their copies.
    EXPECT_TRUE(find("/fake/dst/src/empty"));
    // The folders are src itself, sub and empty; the bytes are 3 for "old", 5 for "newer" and 4
    // for "deep".
    EXPECT_EQ(task->counters.total_folders.load(), 3u);
    EXPECT_EQ(task->counters.total_files.load(), 3u);
    EXPECT_EQ(task->counters.total_bytes.load(), 12u);
    EXPECT_TRUE(task->errors().empty());
    for (const std::string& key : queued()) {
        const auto owner = transfer_queue().find(key)->get_upload_record().owner;
        ASSERT_TRUE(owner);
        EXPECT_EQ(owner->first, "/local/src:/fake/dst");
    }

    const std::string key = "/local/src:/fake/dst";
    // Of these four reports only the first and the last count: one names a path the task never
    // queued, another a key no task has. With deep.txt still outstanding, the task must stay
    // Scanned and have no finish time.
    run(on_upload_complete(key, "/fake/dst/src/new.txt", 5, TaskEnd::Finished));
    run(on_upload_complete(key, "/fake/dst/src/unknown.txt", 5, TaskEnd::Finished));
    run(on_upload_complete("/elsewhere:/x", "/fake/dst/src/old.txt", 3, TaskEnd::Finished));
    run(on_upload_complete(key, "/fake/dst/src/old.txt", 3, TaskEnd::Skipped));
    EXPECT_EQ(task->status(), SystemTaskStatus::Scanned);
    EXPECT_FALSE(task->finish_time());
    run(on_upload_complete(key, "/fake/dst/src/sub/deep.txt", 4, TaskEnd::Finished));
    EXPECT_EQ(task->status(), SystemTaskStatus::Finished);
    EXPECT_TRUE(task->finish_time());
    EXPECT_EQ(task->counters.finished_files.load(), 2u);
    EXPECT_EQ(task->counters.skipped_files.load(), 1u);
    // 5 + 4 bytes from the finished copies plus 3 from the skipped one: a skipped file counts as
    // done in bytes, though not in finished_files. The two stray reports added nothing.
    EXPECT_EQ(task->counters.done_bytes.load(), 12u);
    EXPECT_EQ(count_unfinished_system_tasks(), 0u);
}

// What arrived goes; what did not stays, with the folders above it.
TEST_F(SystemTaskTest, AMoveRemovesOnlyWhatArrivedOfItsSource) {
    struct Case {
        const char* name;
        bool fail_listing;
        TaskEnd end;      // of every copy
        TaskEnd end_of_b;  // of sub/b.txt's copy
        bool source_removed;
        bool a_removed;
        SystemTaskStatus status;
    };
    // A skipped copy still lets the task finish but keeps b.txt, sub and the top folder. Cancelled
    // copies leave the task at Scanned with its source whole. With the failed listing b.txt is
    // never found, so only a.txt is copied and removed.
    const Case cases[] = {
        {"all copied", false, TaskEnd::Finished, TaskEnd::Finished, true, true, SystemTaskStatus::Finished},
        {"a subfolder could not be listed", true, TaskEnd::Finished, TaskEnd::Finished, false, true,
         SystemTaskStatus::Finished},
        {"a copy was skipped", false, TaskEnd::Finished, TaskEnd::Skipped, false, true,
         SystemTaskStatus::Finished},
        {"a copy was cancelled", false, TaskEnd::Cancelled, TaskEnd::Cancelled, false, false,
         SystemTaskStatus::Scanned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The index in the array gives each case its own folder, moved-0 to moved-3, and so its
        // own task key.
        const std::string name = std::string("moved-") + std::to_string(&c - cases);
        const std::string folder = fake->add_folder(fake->root_id(), name);
        const std::string a = fake->add_file(folder, "a.txt", "abc");
        const std::string sub = fake->add_folder(folder, "sub");
        const std::string b = fake->add_file(sub, "b.txt", "b");
        if (c.fail_listing) fake->fail_on("get_subfiles", sub, CoreError(ErrorKind::Io, "disk gone"));

        // Lists the parent again so that the folder just added behind the file system's back can
        // be found by path.
        names_in("/fake");
        const auto task = start(true, "/fake/" + name, true, "/local/dst");
        ASSERT_TRUE(walked(task));
        for (const std::string& copy : task->pending_files()) {
            const TaskEnd end = copy.ends_with("/b.txt") ? c.end_of_b : c.end;
            run(on_upload_complete("/fake/" + name + ":/local/dst", copy, 1, end));
        }
        EXPECT_EQ(task->status(), c.status);
        // An item that is gone from the storage yields a false value here, so the negation reads
        // as "was removed".
        EXPECT_EQ(!fake->item(folder), c.source_removed);
        EXPECT_EQ(!fake->item(a), c.a_removed);
        EXPECT_EQ(!fake->item(b), c.source_removed);
        EXPECT_EQ(!fake->item(sub), c.source_removed);
        if (c.fail_listing) {
            ASSERT_FALSE(task->errors().empty());
            const std::string expected = "Error while scanning folder /fake/" + name + "/sub: ";
            // rfind from position 0 that returns 0 is a starts-with test; the cause after the
            // colon is left open.
            EXPECT_EQ(task->errors().front().message.rfind(expected, 0), 0u)
                << task->errors().front().message;
            EXPECT_EQ(task->counters.failed_folders.load(), 1u);
        }
        // The same cleaning as in TearDown, needed between cases because they share one test.
        transfer_queue().remove_tasks(transfer_queue().snapshot());
        system_tasks().clear();
    }
}

// Through the running queue: a copy onto a name taken at the destination
// ends Skipped, and the move keeps that file (and its folder) at the source
// while the files that arrived leave it; the file at the destination keeps
// its content.
TEST_F(SystemTaskTest, AMoveOntoATakenNameKeepsTheSkippedFileAtItsSource) {
    const stdfs::path other_root = base / "other";
    // The destination already holds sub/taken.txt with another text, so that one copy meets a
    // taken name while the other two find theirs free.
    write_file(other_root / "dst" / "moved" / "sub" / "taken.txt", "already there");
    auto other = std::make_shared<storages::LocalFsAPI>(other_root.string());
    ScopedRegistration registered(other, "/other");
    ASSERT_TRUE(run(create_dir_with_api(*fs, "/other", other)));
    write_file(local_root / "moved" / "fresh.txt", "arrives");
    write_file(local_root / "moved" / "sub" / "taken.txt", "only copy of this text");
    write_file(local_root / "moved" / "deeper" / "deep.txt", "deep");

    install_upload_hand_off();
    const auto task = start(true, "/local/moved", true, "/other/dst");
    SchedulerState state{transfer_queue().get_task_count()};
    // Each poll runs one scheduler pass on this thread and then looks at the status. No completion
    // is reported by hand here: the copies themselves have to bring the task to Finished.
    const bool finished = eventually([&] {
        run_scheduler_pass(transfer_queue(), state);
        return task->status() == SystemTaskStatus::Finished;
    });
    // The extra mount is taken out before the assertion, because a failed ASSERT returns at once
    // and would leave /other in the tree. The checks after it read the disk directly and need no
    // mount.
    run(remove_api_entry(*fs, "/", "other"));
    fs->entries_by_path.remove_below(VPath("/other"));
    ASSERT_TRUE(finished) << "status " << static_cast<int>(task->status());

    EXPECT_EQ(task->counters.finished_files.load(), 2u);
    EXPECT_EQ(task->counters.skipped_files.load(), 1u);
    EXPECT_EQ(read_file(other_root / "dst" / "moved" / "fresh.txt"), "arrives");
    EXPECT_EQ(read_file(other_root / "dst" / "moved" / "deeper" / "deep.txt"), "deep");
    EXPECT_EQ(read_file(other_root / "dst" / "moved" / "sub" / "taken.txt"), "already there");
    EXPECT_EQ(read_file(local_root / "moved" / "sub" / "taken.txt"), "only copy of this text");
    EXPECT_FALSE(stdfs::exists(local_root / "moved" / "fresh.txt"));
    // deeper goes because its only file arrived, whereas sub must stay to hold the skipped file.
    EXPECT_FALSE(stdfs::exists(local_root / "moved" / "deeper"));
}

// Files added to the source after the walk met its folders, and a file
// rewritten after its copy was read, are nowhere else: the move leaves them
// (and their folders) where they are and says how many stayed, while what
// it copied unchanged goes.
TEST_F(SystemTaskTest, AMoveKeepsWhatItNeverCopiedAsItWas) {
    write_file(local_root / "late-tree" / "big.bin", std::string(30000, 'b'));
    write_file(local_root / "late-tree" / "small.txt", "small");
    write_file(local_root / "late-tree" / "rewritten.txt", "as copied");
    write_file(local_root / "late-tree" / "sub" / "inner.txt", "inner");
    write_file(local_root / "late-tree" / "done" / "gone.txt", "gone");
    const std::string key = "/local/late-tree:/fake/dst";
    const auto task = start(true, "/local/late-tree", true, "/fake/dst");
    ASSERT_TRUE(walked(task));
    ASSERT_EQ(task->pending_files().size(), 5u);

    // After the walk, before the copies end.
    write_file(local_root / "late-tree" / "late.txt", "late");
    write_file(local_root / "late-tree" / "sub" / "late-inner.txt", "late inner");
    // The text grows from 9 to 23 characters, so the change shows in the size as well and does not
    // hang on the resolution of file times.
    write_file(local_root / "late-tree" / "rewritten.txt", "rewritten later, longer");
    for (const std::string& copy : task->pending_files()) {
        // No bytes are moved: the report alone makes the task treat the copy as arrived and decide
        // whether the source file may go.
        run(on_upload_complete(key, copy, 1, TaskEnd::Finished));
    }
    ASSERT_EQ(task->status(), SystemTaskStatus::Finished);

    const stdfs::path tree = local_root / "late-tree";
    EXPECT_EQ(read_file(tree / "late.txt"), "late");
    EXPECT_EQ(read_file(tree / "sub" / "late-inner.txt"), "late inner");
    EXPECT_EQ(read_file(tree / "rewritten.txt"), "rewritten later, longer");
    EXPECT_FALSE(stdfs::exists(tree / "big.bin"));
    EXPECT_FALSE(stdfs::exists(tree / "small.txt"));
    EXPECT_FALSE(stdfs::exists(tree / "sub" / "inner.txt"));
    EXPECT_FALSE(stdfs::exists(tree / "done"));
    ASSERT_FALSE(task->errors().empty());
    // The three are late.txt, sub/late-inner.txt and rewritten.txt. The folders that stay because
    // of them, late-tree and sub, are not counted.
    EXPECT_EQ(task->errors().back().message, "Source /local/late-tree: 3 items were not copied and stay there");
}

// The queue reports the cancels of a restart's earlier copies later, maybe
// once the new walk has queued the same files again: they count for
// nothing, and a move whose new copies all finish removes its source.
TEST_F(SystemTaskTest, ARestartIgnoresTheLateCancelsOfTheEarlierRun) {
    const std::string folder = fake->add_folder(fake->root_id(), "restarted");
    fake->add_file(folder, "a.txt", "abc");
    names_in("/fake");
    const std::string key = "/fake/restarted:/local/dst";
    const auto task = start(true, "/fake/restarted", true, "/local/dst");
    ASSERT_TRUE(walked(task));
    const auto first_run = task->pending_files();
    ASSERT_EQ(first_run, std::vector<std::string>{"/local/dst/restarted/a.txt"});

    // The restart walks the source again under the same key, so the new copy has the same path as
    // the earlier one and a late report cannot be told apart by key and path.
    run(restart_copy_task(task, key));
    EXPECT_TRUE(transfer_queue().find(first_run.front()));
    ASSERT_TRUE(walked(task));
    EXPECT_EQ(task->pending_files(), first_run);
    // This stands for the earlier run's cancel, arriving while the new copy is outstanding. If it
    // were taken for the new copy, the file would count as cancelled and the source folder would
    // stay.
    run(on_upload_complete(key, first_run.front(), 3, TaskEnd::Cancelled));
    EXPECT_EQ(task->counters.cancelled_files.load(), 0u);
    run(on_upload_complete(key, first_run.front(), 3, TaskEnd::Finished));
    EXPECT_EQ(task->status(), SystemTaskStatus::Finished);
    EXPECT_FALSE(fake->item(folder));
}

TEST_F(SystemTaskTest, ASingleFileIsQueuedStraightIntoTheDestination) {
    write_file(local_root / "one.txt", "12345");
    const auto task = start(false, "/local/one.txt", false, "/fake/dst", 5);
    ASSERT_TRUE(walked(task));
    // The file lands directly under the destination with no folder made for it, which is why
    // total_folders stays 0.
    EXPECT_EQ(queued(), std::vector<std::string>{"/fake/dst/one.txt"});
    EXPECT_EQ(task->counters.total_folders.load(), 0u);
    run(on_upload_complete("/local/one.txt:/fake/dst", "/fake/dst/one.txt", 5, TaskEnd::Finished));
    EXPECT_EQ(task->status(), SystemTaskStatus::Finished);
    EXPECT_TRUE(stdfs::exists(local_root / "one.txt"));
}

TEST_F(SystemTaskTest, TheRootCannotBeASource) {
    // The refusal comes back from the call itself, in place of a task key.
    EXPECT_FALSE(add_walkthrough_folder_task(false, "/", 0, true, "/fake/dst"));
}

TEST_F(SystemTaskTest, TheCleanerRemovesCancelledTasksAndCancelsTheirCopies) {
    write_file(local_root / "src" / "a.txt", "a");
    const auto cancelled = start(false, "/local/src", true, "/fake/dst");
    write_file(local_root / "keep" / "k.txt", "k");
    const auto kept = start(false, "/local/keep", true, "/fake/dst");
    ASSERT_TRUE(walked(cancelled));
    ASSERT_TRUE(walked(kept));
    // Only the status changes here; removing the task and cancelling its copies is left to the
    // cleaner's pass below.
    cancelled->set_status(SystemTaskStatus::Cancelled);

    run(reap_cancelled_system_tasks_once());
    EXPECT_FALSE(system_tasks().contains("/local/src:/fake/dst"));
    EXPECT_TRUE(system_tasks().contains("/local/keep:/fake/dst"));
    // The cleaner drops the task from its table but leaves the copy in the queue, marked as
    // cancelled. The copy of the other task shows that only the cancelled task's copies are
    // touched.
    const auto copy = transfer_queue().find("/fake/dst/src/a.txt");
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->get_task_status().is(TaskStatus::Cancel));
    EXPECT_FALSE(transfer_queue().find("/fake/dst/keep/k.txt")->get_task_status().is(TaskStatus::Cancel));
}

}  // namespace
}  // namespace cloudapi::testing
