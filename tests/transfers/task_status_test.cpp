// The task record: its status machine, pause and resume, the list row and
// the name rules of task paths and ignored extensions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "transfers/queue/task_names.hpp"
#include "kit/clock.hpp"
#include "transfer_fixture.hpp"

namespace cloudapi {

using cloudapi::kit::FileTime;
using cloudapi::kit::ManualClock;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::clock;
using cloudapi::kit::kFileTimeTicksPerSecond;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::update_system_settings;
using cloudapi::transfers::queue::TaskKind;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::transfers::queue::TransferTask;
using cloudapi::transfers::queue::TransferTaskPtr;
using cloudapi::transfers::queue::UploadFileRow;
using cloudapi::transfers::queue::UploadSource;
using cloudapi::transfers::queue::UploadTask;
using cloudapi::transfers::queue::is_ignored_extension;
using cloudapi::transfers::queue::join_task_path;
using cloudapi::transfers::queue::task_status_name;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::fs::ProcessInfo;

namespace {

using testing::TransferFixture;

// The default size of 7 is what the row test expects for a task without an entry.
UploadTask record_for(std::string parent, std::string name, std::uint64_t size = 7) {
    UploadTask record;
    // Reads the name while it is still whole; it is moved into the record two lines further down.
    record.source = UploadSource{UploadSource::RemotePath, "/src/" + name};
    record.parent_path = std::move(parent);
    record.name = std::move(name);
    record.size = size;
    return record;
}

// The task has no entry and is not in the manager's table, so a test that needs queue order
// inserts it itself.
TransferTaskPtr copy_task(const std::string& name, TaskStatus status = TaskStatus::Pause) {
    return std::make_shared<TransferTask>(ProcessInfo{}, TaskKind::Copy, record_for("/dest", name),
                                          nullptr, status, 0);
}

class TaskStatusTest : public TransferFixture {
protected:
    // Table keys in queue order, front first, which lets a test compare the positions of tasks as
    // a plain list.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& [key, task] : manager_->snapshot()) out.push_back(key);
        return out;
    }
};

TEST_F(TaskStatusTest, AStatusEqualToTheCurrentOneChangesOnlyTheStatusTime) {
    struct Case {
        TaskStatus from;
        TaskStatus to;
        TaskStatus result;
    };
    // The rows cover an equal status, the same kind with another message, the same message with
    // another kind, a plain change, and two attempts to leave Cancel.
    const std::vector<Case> cases = {
        {TaskStatus::Inqueue, TaskStatus::Inqueue, TaskStatus::Inqueue},
        {TaskStatus::error("a"), TaskStatus::error("a"), TaskStatus::error("a")},
        {TaskStatus::error("a"), TaskStatus::error("b"), TaskStatus::error("b")},
        {TaskStatus::error("a"), TaskStatus::fatal_error("a"), TaskStatus::fatal_error("a")},
        {TaskStatus::Pause, TaskStatus::Transfer, TaskStatus::Transfer},
        // Cancel is final: a job ending late cannot revive the task.
        {TaskStatus::Cancel, TaskStatus::Finish, TaskStatus::Cancel},
        {TaskStatus::Cancel, TaskStatus::error("late"), TaskStatus::Cancel},
    };
    ManualClock clock;
    ScopedClock installed(clock);
    for (const auto& c : cases) {
        // Each case gets a fresh task created at the manual clock's current time, so the time
        // before the change is known exactly.
        auto task = copy_task("a.txt", c.from);
        const FileTime before = task->get_task_status_time();
        clock.advance(std::chrono::seconds(1));
        task->set_task_status(c.to);
        EXPECT_EQ(task->get_task_status(), c.result);
        // The status time moves by the full second in every case, even where the status was equal
        // or the change was refused because of Cancel.
        EXPECT_EQ(task->get_task_status_time(), before + kFileTimeTicksPerSecond);
    }
}

TEST_F(TaskStatusTest, ANewFatalErrorMovesTheTaskToTheBackOfTheQueue) {
    const auto first = copy_task("1.txt");
    manager_->insert_transfer_task(first);
    manager_->insert_transfer_task(copy_task("2.txt"));
    manager_->insert_transfer_task(copy_task("3.txt"));

    // The order 1, 2, 3 becomes 2, 3, 1: a task that has given up lets the others go first.
    first->set_task_status(TaskStatus::fatal_error("boom"));
    EXPECT_EQ(keys(), (std::vector<std::string>{"/dest/2.txt", "/dest/3.txt", "/dest/1.txt"}));

    // Now at the front, so its own FatalError turns 2, 3, 1 into 3, 1, 2.
    const auto second = manager_->find("/dest/2.txt");
    second->set_task_status(TaskStatus::fatal_error("boom"));
    EXPECT_EQ(keys(), (std::vector<std::string>{"/dest/3.txt", "/dest/1.txt", "/dest/2.txt"}));
    // The same FatalError again stays where it is; another message moves it.
    first->set_task_status(TaskStatus::fatal_error("boom"));
    EXPECT_EQ(keys(), (std::vector<std::string>{"/dest/3.txt", "/dest/1.txt", "/dest/2.txt"}));
    // The first task sits in the middle of 3, 1, 2. A new message counts as a new failure, so it
    // moves behind the second and gives 3, 2, 1.
    first->set_task_status(TaskStatus::fatal_error("other"));
    EXPECT_EQ(keys(), (std::vector<std::string>{"/dest/3.txt", "/dest/2.txt", "/dest/1.txt"}));
}

TEST_F(TaskStatusTest, PauseKeepsTheFirstSavedStatusAndResumeActsOnlyOnPausedTasks) {
    auto task = copy_task("a.txt", TaskStatus::Inqueue);
    task->pause_task();
    // A second pause must not save Pause over Inqueue, or the resume below would have no working
    // status to return to.
    task->pause_task();
    EXPECT_TRUE(task->get_task_status().is(TaskStatus::Pause));
    EXPECT_TRUE(task->get_status_before_pause().is(TaskStatus::Inqueue));
    EXPECT_TRUE(task->resume_task());
    EXPECT_TRUE(task->get_task_status().is(TaskStatus::Inqueue));

    // Resuming a running or finished task must not start it again.
    for (const TaskStatus& status : {TaskStatus(TaskStatus::Transfer), TaskStatus(TaskStatus::Finish),
                                    TaskStatus(TaskStatus::Inqueue)}) {
        // Starts in a status that none of the cases uses, so the final comparison shows that the
        // refused resume left the status just set, and did not go back to the first one.
        auto other = copy_task("b.txt", TaskStatus::WaitingforPreprocessing);
        other->set_task_status(status);
        EXPECT_FALSE(other->resume_task());
        EXPECT_EQ(other->get_task_status(), status);
    }
}

TEST_F(TaskStatusTest, ACopyCreatedPausedResumesIntoPreprocessing) {
    // The last argument is the retry status. pause_task() never ran here, so the status to resume
    // into can come only from the constructor.
    TransferTask task(ProcessInfo{}, TaskKind::Copy, record_for("/dest", "a.txt"), nullptr,
                      TaskStatus::Pause, 0, TaskStatus::WaitingforPreprocessing);
    EXPECT_TRUE(task.get_retry_status().is(TaskStatus::WaitingforPreprocessing));
    EXPECT_TRUE(task.resume_task());
    EXPECT_TRUE(task.get_task_status().is(TaskStatus::WaitingforPreprocessing));
}

TEST_F(TaskStatusTest, RowsCarryTheErrorMessageAndTheEntrysCurrentSize) {
    auto task = copy_task("a.txt", TaskStatus::error("disk full"));
    // Without an entry the size is the 7 bytes from the record. The message fills its own column,
    // apart from the status name.
    EXPECT_EQ(task->build_upload_file_row(),
              (UploadFileRow{"/dest/a.txt", "/dest/a.txt", "Error", "disk full", 7, 0}));
    // Leaving Error also empties the message column, so a row does not show an old failure beside
    // a new status.
    task->set_task_status(TaskStatus::Inqueue);
    EXPECT_EQ(task->build_upload_file_row().error_message, "");
    EXPECT_EQ(task->build_upload_file_row().status, "Inqueue");

    const EntryPtr entry = written_file("a.txt", "0123456789ab");
    // Once an entry is attached, its size replaces the recorded one: the twelve characters written
    // above give 12, not 7. The task's path stays as it was.
    task->set_task_entry(entry);
    EXPECT_EQ(task->get_task_file_size(), 12u);
    EXPECT_EQ(task->get_task_path(), "/dest/a.txt");
}

TEST_F(TaskStatusTest, StatusNamesFollowTheTagOrder) {
    // The position in this list is the numeric value of the tag, starting at 0: "Cancel" stands
    // third and belongs to value 2. A tag added in the middle of the enum shifts the names after
    // it.
    const std::vector<std::string> names = {
        "WaitingforPreprocessing", "Preprocessing", "Cancel", "Transfer", "Pause", "Finish",
        "Skipped", "Inqueue", "Ignored", "Error", "FatalError"};
    for (std::size_t tag = 0; tag < names.size(); ++tag)
        EXPECT_EQ(task_status_name(static_cast<TaskStatus::Kind>(tag)), names[tag]);
}

TEST(TaskNames, NamesThatCannotBePathComponentsAreShownAsEmpty) {
    struct Case {
        std::string parent;
        std::string name;
        std::string path;
    };
    // Names that are empty or consist only of dots become "[empty]". A slash inside a name turns
    // into the full-width U+FF0F, so "x/../y" stays one component and cannot climb out of its
    // parent. Backslashes are ordinary characters, and the parent "/" does not produce a double
    // slash.
    const std::vector<Case> cases = {
        {"/a", "b.txt", "/a/b.txt"},
        {"/", "b.txt", "/b.txt"},
        {"/a", "...", "/a/[empty]"},
        {"/a", "..", "/a/[empty]"},
        {"/a", ".", "/a/[empty]"},
        {"/a", "", "/a/[empty]"},
        {"/a", "x/../y", "/a/x\uff0f..\uff0fy"},
        {"/a", "c\\d", "/a/c\\d"},
        {"/a\\", "d", "/a\\/d"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_task_path(c.parent, c.name), c.path) << c.name;
}

TEST(TaskNames, IgnoredExtensionsMatchLowerCasedExtensionsAfterLeadingDots) {
    // The settings may be written with leading dots or in upper case: ".bak" and "BAK" mean the
    // same extension, and "..tmp" matches "notes.TMP".
    update_system_settings([](SystemSettings& settings) {
        settings.upload_ignored_extensions = {".bak", "BAK", "..tmp", "part"};
    });
    struct Case {
        std::string name;
        bool ignored;
    };
    // Only the last extension counts, so "a.bak.txt" is not ignored. ".bashrc" has just a leading
    // dot and "a." has nothing after its dot, so neither has an extension to match.
    const std::vector<Case> cases = {
        {"a.bak", true},   {"a.BAK", true},     {"notes.TMP", true}, {"x.part", true},
        {".bashrc", false}, {"noext", false},   {"a.", false},       {"a.txt", false},
        {"a.bak.txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_ignored_extension(c.name), c.ignored) << c.name;
    // Settings are shared by the whole process, and this test has no fixture to reset them, so it
    // clears the list itself.
    update_system_settings([](SystemSettings& settings) { settings.upload_ignored_extensions.clear(); });
}

}  // namespace
}  // namespace cloudapi
