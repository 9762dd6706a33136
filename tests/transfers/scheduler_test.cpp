// The scheduler's passes: limits, start delays, the waits after Error and
// FatalError on the injectable clock, ignored names, and ended tasks
// leaving the table and the store with one notice to their owner.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transfers/queue/add_upload.hpp"
#include "transfers/queue/scheduler.hpp"
#include "transfers/queue/task_control.hpp"
#include "transfers/queue/upload_record.hpp"
#include "transfer_fixture.hpp"
#include "kit/clock.hpp"

namespace cloudapi {

using cloudapi::kit::ManualClock;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::Task;
using cloudapi::kit::block_on;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::update_system_settings;
using cloudapi::transfers::queue::SchedulerState;
using cloudapi::transfers::queue::TaskEnd;
using cloudapi::transfers::queue::TaskKind;
using cloudapi::transfers::queue::TaskOwner;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::transfers::queue::TransferTask;
using cloudapi::transfers::queue::TransferTaskPtr;
using cloudapi::transfers::queue::UploadQueueUpdate;
using cloudapi::transfers::queue::UploadSource;
using cloudapi::transfers::queue::UploadTask;
using cloudapi::transfers::queue::add_upload_task;
using cloudapi::transfers::queue::cancel_transfer_task;
using cloudapi::transfers::queue::decode_upload_record;
using cloudapi::transfers::queue::run_scheduler_pass;
using cloudapi::transfers::queue::set_task_owner_listener;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::TextCell;
using cloudapi::vfs::fs::ProcessInfo;

namespace {

using namespace std::chrono_literals;
using testing::TransferFixture;

// Passes are run by hand against a manual clock, so a test decides both when the scheduler looks
// at the queue and how much time has gone by. The clock is a member, so it is installed before
// SetUp creates the queue and stays installed until after TearDown.
class Scheduler : public TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        state_.last_count = 0;
    }

    // Limits of 0 and 0 keep queued tasks from starting a job, so a test sees just the status
    // changes that the pass itself makes.
    void set_limits(std::uint64_t preprocess, std::uint64_t process) {
        update_system_settings([&](SystemSettings& settings) {
            settings.max_preprocess_tasks = preprocess;
            settings.max_process_tasks = process;
        });
    }

    // Goes through the real upload path: a temporary file, a new entry, then add_upload_task. The
    // table key is "/" plus the name because the fixture registers the destination folder under
    // "/", though the file itself ends up in root_.
    TransferTaskPtr queue(const std::string& name, const std::string& content = "data") {
        const EntryPtr entry = written_file(name, content);
        add_upload_task(*manager_, entry, ProcessInfo{4242, std::nullopt}, true);
        return manager_->find("/" + name);
    }

    // Jobs started by a pass may still be running when it returns, so tests that need their
    // outcome poll with eventually().
    void pass() { run_scheduler_pass(*manager_, state_); }

    // Also true for a task that never had a job, so it means "the job has ended" only after a pass
    // that started one.
    static bool idle(const TransferTaskPtr& task) { return !task->has_running_job(); }

    ManualClock clock_;
    // Declared after clock_, which it refers to: members are destroyed in reverse order, so the
    // clock is uninstalled before it goes away.
    ScopedClock installed_{clock_};
    SchedulerState state_;
};

TEST_F(Scheduler, NoJobStartsWhileBothLimitsAreZero) {
    set_limits(0, 0);
    const auto task = queue("a.txt");
    pass();
    pass();
    EXPECT_EQ(hand_off_->preprocess_runs(), 0u);
    EXPECT_TRUE(task->get_task_status().is(TaskStatus::WaitingforPreprocessing));
}

TEST_F(Scheduler, JobsStartWithinTheLimitsInQueueOrder) {
    // Two tasks may preprocess at a time but only one may transfer, so the three files show each
    // limit separately.
    set_limits(2, 1);
    const auto first = queue("1.txt");
    const auto second = queue("2.txt");
    const auto third = queue("3.txt");
    // Keeps the first upload in Transfer, holding the single transfer slot. Without the gate this
    // four-byte file could finish before the check that the second one has to wait.
    hand_off_->hold_opens();

    pass();
    // Status alone would not do here: the hand-off sets Inqueue before its preprocessing job
    // returns, so the wait is for the jobs themselves to end.
    ASSERT_TRUE(eventually([&] { return idle(first) && idle(second); }));
    EXPECT_EQ(hand_off_->preprocess_runs(), 2u);
    EXPECT_TRUE(third->get_task_status().is(TaskStatus::WaitingforPreprocessing));

    // The first task is now Inqueue and takes the transfer slot; its job then waits at the held
    // open.
    pass();
    ASSERT_TRUE(eventually([&] { return first->get_task_status().is(TaskStatus::Transfer); }));
    pass();
    // One transfer is running and the limit is 1, so a further pass leaves the second task queued
    // although it is ready.
    EXPECT_TRUE(second->get_task_status().is(TaskStatus::Inqueue));

    hand_off_->release_opens();
    ASSERT_TRUE(eventually([&] { return first->get_task_status().is(TaskStatus::Finish); }));
    EXPECT_EQ(read(root_ / "1.txt"), "data");
    // This pass drops the finished task from the table and, with the slot free again, lets the
    // second upload run. Its open no longer waits, as the gate was removed on release.
    pass();
    EXPECT_FALSE(manager_->find("/1.txt"));
    ASSERT_TRUE(eventually([&] { return second->get_task_status().is(TaskStatus::Finish); }));
    // The second upload may have been recorded by now too, so just the front is compared:
    // completions are kept in the order they came.
    EXPECT_EQ(hand_off_->completions().front(), (std::pair<std::string, bool>("1.txt", true)));
}

TEST_F(Scheduler, ATaskStartsOnlyAfterItsWholeDelay) {
    update_system_settings([](SystemSettings& settings) { settings.upload_delay_secs = 10; });
    add_upload_task(*manager_, written_file("late.txt", "x"), ProcessInfo{}, false);
    // 9.9 of the 10 seconds have passed. The fixture's limits of 2 leave room for a job, so the
    // delay alone holds the task back.
    clock_.advance(9900ms);
    pass();
    EXPECT_EQ(hand_off_->preprocess_runs(), 0u);
    clock_.advance(100ms);
    pass();
    EXPECT_TRUE(eventually([&] { return hand_off_->preprocess_runs() == 1u; }));
}

TEST_F(Scheduler, AnErrorReturnsToItsRetryStatusAfterFiveSeconds) {
    set_limits(0, 0);
    const auto task = queue("a.txt");
    // Differs from the status a new upload starts with, so the last check can tell a return to the
    // retry status from a start at the beginning.
    task->set_retry_status(TaskStatus::Inqueue);
    // The clock has not moved yet, so the five seconds count from here: at 4999 ms the task still
    // waits, at 5000 ms it goes back.
    task->set_task_status(TaskStatus::error("timeout"));
    clock_.advance(4999ms);
    pass();
    EXPECT_TRUE(task->get_task_status().is(TaskStatus::Error));
    clock_.advance(1ms);
    pass();
    EXPECT_TRUE(task->get_task_status().is(TaskStatus::Inqueue));
}

TEST_F(Scheduler, AFatalErrorStartsAgainAfterTenMinutesFromTheBeginning) {
    set_limits(0, 0);
    const auto task = queue("a.txt");
    const EntryPtr entry = task->get_task_entry();
    // Gives the entry some upload progress, and the next call passes it on to the stored record,
    // so that the checks below can show it is dropped from both.
    entry->set_optional_text(TextCell::UploadInfo, "{\"offset\":2}");
    manager_->update_upload_info_in_db(entry->get_id());
    // Raises the failure count so that its return to 0 is visible; the FatalError itself is set
    // directly below.
    for (int i = 0; i < 5; ++i) task->add_failure();
    task->set_task_status(TaskStatus::fatal_error("gave up"));
    // One second short of the ten minutes: 599 s leaves the FatalError alone, 600 s ends it.
    clock_.advance(599s);
    pass();
    EXPECT_TRUE(task->get_task_status().is(TaskStatus::FatalError));
    clock_.advance(1s);
    pass();
    EXPECT_TRUE(task->get_task_status().is(TaskStatus::WaitingforPreprocessing));
    EXPECT_EQ(task->get_fail_count(), 0u);
    EXPECT_FALSE(entry->get_upload_info_string());
    // Nor does the stored record keep it for the next start.
    EXPECT_FALSE(task->get_upload_record().upload_info_string);
    // Stops the test if the record is absent, since the next line indexes the list. Decoding the
    // stored text checks what a restart would read, not just the task in memory.
    ASSERT_EQ(manager_->stored_records().size(), 1u);
    EXPECT_FALSE(decode_upload_record(manager_->stored_records()[0].second)->second.upload_info_string);
}

// An upload the storage refuses for good stays failed: it is not started
// again every ten minutes for ever.
TEST_F(Scheduler, AnUploadRefusedForGoodStaysFailed) {
    set_limits(0, 0);
    const auto task = queue("a.txt");
    task->add_failure();
    task->set_refused_for_good(true);
    task->set_task_status(TaskStatus::fatal_error("server refused with status 403 Forbidden"));
    // Six times the 600 s after which an ordinary FatalError starts again.
    clock_.advance(3600s);
    pass();
    // Compares the message as well as the kind, and the count of 1 below shows that no fresh start
    // has reset the task.
    EXPECT_EQ(task->get_task_status(), TaskStatus::fatal_error("server refused with status 403 Forbidden"));
    EXPECT_EQ(task->get_fail_count(), 1u);
}

// Attempts that could not reach the storage wait longer each time, up to a
// minute: a storage that is back takes the uploads within that.
TEST_F(Scheduler, AnUploadWhoseStorageIsAwayWaitsLongerEachTimeUpToAMinute) {
    set_limits(0, 0);
    const auto task = queue("a.txt");
    task->set_retry_status(TaskStatus::Inqueue);
    // The wait doubles from 5 s to 40 s; the next doubling would give 80 s and is cut to 60 s,
    // where it stays.
    const std::vector<std::chrono::seconds> waits = {5s, 10s, 20s, 40s, 60s, 60s};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        // Called once a round, which lengthens the next wait. It is separate from add_failure(),
        // so after six rounds the failure count is still 0.
        task->note_unreachable();
        task->set_task_status(TaskStatus::error("transport failure"));
        // Each wait is measured from the error set in its own round, not from the first one. In
        // round 3, for example, the task is still in Error after 39.999 s and back in Inqueue
        // after 40 s.
        clock_.advance(waits[i] - 1ms);
        pass();
        EXPECT_TRUE(task->get_task_status().is(TaskStatus::Error)) << i;
        clock_.advance(1ms);
        pass();
        EXPECT_TRUE(task->get_task_status().is(TaskStatus::Inqueue)) << i;
    }
    EXPECT_EQ(task->get_fail_count(), 0u);
}

// Resuming a failed upload starts it again from the beginning at once, also
// one the storage refused for good; a paused one goes back to where it was.
TEST_F(Scheduler, ResumeStartsFailedUploadsAgainFromTheBeginning) {
    // No pass runs in this test and the clock stands still, so each change seen comes from
    // resume_task() itself.
    set_limits(0, 0);
    struct Case {
        std::string name;
        bool refused;
    };
    for (const Case& c : {Case{"gave up", false}, Case{"refused for good", true}}) {
        // Both tasks stay in the queue, whose keys are paths, so each case needs its own file
        // name.
        const auto task = queue(c.refused ? "refused.txt" : "gave-up.txt");
        const EntryPtr entry = task->get_task_entry();
        entry->set_optional_text(TextCell::UploadInfo, "{\"offset\":2}");
        manager_->update_upload_info_in_db(entry->get_id());
        for (int i = 0; i < 5; ++i) task->add_failure();
        task->set_refused_for_good(c.refused);
        task->set_task_status(TaskStatus::fatal_error(c.name));
        EXPECT_TRUE(task->resume_task()) << c.name;
        EXPECT_TRUE(task->get_task_status().is(TaskStatus::WaitingforPreprocessing)) << c.name;
        EXPECT_EQ(task->get_fail_count(), 0u) << c.name;
        EXPECT_FALSE(task->refused_for_good()) << c.name;
        EXPECT_FALSE(entry->get_upload_info_string()) << c.name;
        EXPECT_FALSE(task->get_upload_record().upload_info_string) << c.name;
    }
    const auto paused = queue("paused.txt");
    // Moves the task on from its first status, so that resuming into Inqueue proves the saved
    // status is used and not the beginning.
    paused->set_task_status(TaskStatus::Inqueue);
    paused->pause_task();
    EXPECT_TRUE(paused->resume_task());
    EXPECT_TRUE(paused->get_task_status().is(TaskStatus::Inqueue));
    // The task is neither paused nor failed any more, so a second resume has nothing to do and
    // reports false.
    EXPECT_FALSE(paused->resume_task());
}

TEST_F(Scheduler, AnIgnoredFileIsQueuedOnceItsNameNoLongerIsIgnored) {
    set_limits(0, 0);
    // Set before queueing, because the new task is already Ignored before the first pass. The
    // upper-case TMP in the name matches the lower-case setting.
    update_system_settings([](SystemSettings& settings) { settings.upload_ignored_extensions = {"tmp"}; });
    const auto task = queue("notes.TMP");
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->get_task_status().is(TaskStatus::Ignored));
    pass();
    EXPECT_TRUE(task->get_task_status().is(TaskStatus::Ignored));
    // The entry gets its new name first, then the queue is told both paths so that the task is
    // found under the new one. The next pass sees an extension that is no longer listed.
    task->get_task_entry()->set_name("notes.txt");
    manager_->on_renamed("/notes.TMP", "/notes.txt");
    pass();
    EXPECT_TRUE(task->get_task_status().is(TaskStatus::WaitingforPreprocessing));
    EXPECT_EQ(task->get_task_path(), "/notes.txt");
}

TEST_F(Scheduler, EndedTasksLeaveTableAndStoreAndTellTheirOwnerOnce) {
    set_limits(0, 0);
    struct Notice {
        std::string owner;
        std::string path;
        TaskEnd end;
    };
    // Shared ownership, because the listener copies both pointers and may be called after the pass
    // has returned, from another thread.
    auto notices = std::make_shared<std::vector<Notice>>();
    auto mutex = std::make_shared<std::mutex>();
    set_task_owner_listener([notices, mutex](TaskOwner owner, std::string path, std::uint64_t,
                                             TaskEnd end) -> Task<void> {
        std::lock_guard lock(*mutex);
        notices->push_back({owner.first, path, end});
        co_return;
    });
    // Builds copy tasks by hand, without an entry and already paused, so they start no job. Each
    // has its own owner, by which the notices are told apart.
    auto make = [&](const std::string& name, const std::string& owner) {
        UploadTask record;
        record.source = UploadSource{UploadSource::RemotePath, "/src/" + name};
        record.parent_path = "/copies";
        record.name = name;
        record.owner = TaskOwner{TaskOwner::SystemTask, owner, ""};
        auto task = std::make_shared<TransferTask>(ProcessInfo{}, TaskKind::Copy, record, nullptr,
                                                   TaskStatus::Pause, 0);
        manager_->insert_transfer_task(task);
        return task;
    };
    const auto cancelled = make("c.txt", "job-1");
    const auto skipped = make("s.txt", "job-2");
    const auto kept = make("k.txt", "job-3");
    block_on(cancel_transfer_task(cancelled));
    skipped->set_task_status(TaskStatus::Skipped);
    // Subscribed after the tasks were inserted and ended, so the update read below is the one the
    // passes send.
    auto updates = manager_->subscribe();
    // Starts the state from the three tasks in the table, the two ended ones included; the passes
    // bring the count down to one.
    state_.last_count = manager_->get_task_count();

    pass();
    // A second pass finds nothing left to remove and must not repeat the notices.
    pass();
    EXPECT_EQ(manager_->get_task_count(), 1u);
    EXPECT_TRUE(manager_->find("/copies/k.txt"));
    ASSERT_EQ(manager_->stored_records().size(), 1u);
    EXPECT_EQ(manager_->stored_records()[0].first, "/copies/k.txt");
    EXPECT_FALSE(manager_->is_upload_db_dirty());
    ASSERT_TRUE(updates.has_changed());
    const UploadQueueUpdate update = updates.current_and_mark_seen();
    // The count covers what is left in the table, while the rows show the two removed tasks with
    // their final statuses.
    EXPECT_EQ(update.task_count, 1u);
    ASSERT_EQ(update.rows.size(), 2u);
    EXPECT_EQ(update.rows[0].status, "Cancel");
    EXPECT_EQ(update.rows[1].status, "Skipped");

    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(*mutex);
        return notices->size() == 2u;
    }));
    std::lock_guard lock(*mutex);
    // The two notices may arrive in either order, so they are sorted by owner before they are
    // compared by position.
    std::sort(notices->begin(), notices->end(),
              [](const Notice& a, const Notice& b) { return a.owner < b.owner; });
    EXPECT_EQ((*notices)[0].owner, "job-1");
    EXPECT_EQ((*notices)[0].path, "/copies/c.txt");
    EXPECT_EQ((*notices)[0].end, TaskEnd::Cancelled);
    EXPECT_EQ((*notices)[1].end, TaskEnd::Skipped);
    // The listener is set for the whole process, not for this queue, so it is taken off before
    // other tests run.
    set_task_owner_listener(nullptr);
}

}  // namespace
}  // namespace cloudapi
