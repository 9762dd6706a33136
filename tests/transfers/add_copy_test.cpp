// Queueing the copy of one file: the task path, the owner and pause carried
// by the record, the replacement of an older task for the same destination
// file and the skip that leaves it.
#include <gtest/gtest.h>

#include "transfers/queue/add_copy.hpp"
#include "transfers/transfer_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::kit::ErrorKind;
using cloudapi::transfers::queue::FileCopyRequest;
using cloudapi::transfers::queue::TaskKind;
using cloudapi::transfers::queue::TaskOwner;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::transfers::queue::UploadSource;
using cloudapi::transfers::queue::add_file_copy_task;

namespace {

class AddCopy : public TransferFixture {
protected:
    // The size of 7 and the delay of 5 are values the first test looks for in the queued task.
    // Owner and pause keep their defaults unless a test sets them.
    static FileCopyRequest request(std::string source, std::string dest, bool skip_if_queued = false) {
        FileCopyRequest copy;
        copy.source_path = std::move(source);
        copy.size = 7;
        copy.dest_folder = std::move(dest);
        copy.delay_secs = 5;
        copy.skip_if_queued = skip_if_queued;
        return copy;
    }
};

TEST_F(AddCopy, TheTaskIsKeyedByItsDestinationFileAndCarriesItsRecord) {
    // The destination is given as a folder. The final name of the source is added to it, so "/d/x"
    // and "a.txt" make the key "/d/x/a.txt".
    auto copy = request("/s/x/a.txt", "/d/x");
    copy.owner = TaskOwner{TaskOwner::SystemTask, "/s/x:/d", {}};
    copy.paused = true;
    auto queued = add_file_copy_task(*manager_, copy);
    ASSERT_TRUE(queued) << queued.error().display();
    EXPECT_EQ(*queued, "/d/x/a.txt");
    const auto task = manager_->find("/d/x/a.txt");
    ASSERT_TRUE(task);
    const auto [kind, record] = task->get_kind_and_record();
    EXPECT_EQ(kind, TaskKind::Copy);
    EXPECT_EQ(record.source, (UploadSource{UploadSource::RemotePath, "/s/x/a.txt"}));
    EXPECT_EQ(record.size, 7u);
    EXPECT_EQ(record.owner, copy.owner);
    // The task knows its source only by path at this point; no entry is attached by the queueing.
    EXPECT_FALSE(task->get_task_entry());
    EXPECT_EQ(task->delay_secs(), 5u);
    EXPECT_TRUE(task->get_task_status().is(TaskStatus::Pause));
    // Resuming a copy queued paused starts it from the beginning.
    EXPECT_TRUE(task->resume_task());
    EXPECT_TRUE(task->get_task_status().is(TaskStatus::WaitingforPreprocessing));
    // The task is also in the stored records, not just in memory.
    EXPECT_FALSE(manager_->stored_records().empty());
}

TEST_F(AddCopy, ASecondCopyToTheSameFileReplacesTheFirstUnlessAskedToSkip) {
    ASSERT_TRUE(add_file_copy_task(*manager_, request("/s/a.txt", "/d")));
    const auto first = manager_->find("/d/a.txt");
    // Skipping counts as success. The older task stays in place with its source "/s/a.txt", and
    // the request for "/t/a.txt" is dropped.
    ASSERT_TRUE(add_file_copy_task(*manager_, request("/t/a.txt", "/d", true)));
    EXPECT_EQ(manager_->find("/d/a.txt"), first);
    ASSERT_TRUE(add_file_copy_task(*manager_, request("/t/a.txt", "/d")));
    // The key is the same, so a different task under it shows that the first was replaced, and the
    // count of 1 that it was not kept beside the new one.
    EXPECT_NE(manager_->find("/d/a.txt"), first);
    EXPECT_EQ(manager_->get_task_count(), 1u);
}

TEST_F(AddCopy, ASourceWithoutAFinalNameQueuesNothing) {
    // None of these ends in a file name: the root, an empty path, and "..", which stands for a
    // folder above. Without a name there is no destination file to key the task by.
    for (const char* source : {"/", "", "/s/.."}) {
        SCOPED_TRACE(source);
        auto queued = add_file_copy_task(*manager_, request(source, "/d"));
        ASSERT_FALSE(queued);
        EXPECT_EQ(queued.error().kind(), ErrorKind::NotFound);
        EXPECT_EQ(queued.error().message(), "source file name not found");
    }
    // Checked after all the sources, so a task left behind by any of the failed calls would show.
    EXPECT_EQ(manager_->get_task_count(), 0u);
}

}  // namespace
}  // namespace cloudapi::testing
