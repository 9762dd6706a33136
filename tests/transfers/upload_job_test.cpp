// The upload job and its failure rule, with a local-folder destination and
// the in-memory fake storage.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_provider.hpp"
#include "transfers/queue/upload_job.hpp"
#include "transfer_fixture.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::FacilityError;
using cloudapi::kit::UploadFailure;
using cloudapi::kit::block_on;
using cloudapi::kit::io_error_from_errno;
using cloudapi::kit::spawn_task;
using cloudapi::kit::transfer_runtime;
using cloudapi::transfers::queue::TaskKind;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::transfers::queue::TransferTask;
using cloudapi::transfers::queue::TransferTaskPtr;
using cloudapi::transfers::queue::UploadSource;
using cloudapi::transfers::queue::UploadTask;
using cloudapi::transfers::queue::run_upload_job;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::fs::ProcessInfo;
using cloudapi::vfs::provider::cloud_api_registry;

namespace {

using testing::TransferFixture;

class UploadJob : public TransferFixture {
protected:
    TransferTaskPtr inqueue_task(const EntryPtr& entry) {
        UploadTask record;
        record.source = UploadSource{UploadSource::SourcePath, temp_file_of(entry).string()};
        record.parent_path = "/";
        record.name = entry->get_name();
        record.size = entry->get_size();
        auto task = std::make_shared<TransferTask>(ProcessInfo{77, std::nullopt}, TaskKind::Upload,
                                                   record, entry, TaskStatus::Inqueue, 0);
        manager_->insert_transfer_task(task);
        return task;
    }

    TransferTaskPtr copy_task(const std::string& name) {
        UploadTask record;
        record.source = UploadSource{UploadSource::RemotePath, "/src/" + name};
        record.parent_path = "/dest";
        record.name = name;
        auto task = std::make_shared<TransferTask>(ProcessInfo{}, TaskKind::Copy, record, nullptr,
                                                   TaskStatus::Inqueue, 0);
        manager_->insert_transfer_task(task);
        return task;
    }

    static void run_job(const TransferTaskPtr& task) { block_on(run_upload_job(task)); }
};

TEST_F(UploadJob, AWrittenFileLandsInTheLocalFolderAndTheTaskFinishes) {
    const EntryPtr entry = written_file("report.txt", "hello, queue");
    const auto task = inqueue_task(entry);
    run_job(task);
    EXPECT_TRUE(task->get_task_status().is(TaskStatus::Finish));
    EXPECT_TRUE(task->get_retry_status().is(TaskStatus::Inqueue));
    EXPECT_EQ(read(root_ / "report.txt"), "hello, queue");
    EXPECT_FALSE(std::filesystem::exists(root_ / "report.txt.qlmrtmp"));
    EXPECT_EQ(hand_off_->closed(), (std::vector<std::uint64_t>{1000}));
    EXPECT_EQ(hand_off_->completions(), (std::vector<std::pair<std::string, bool>>{{"report.txt", true}}));
}

// A job stopped in the middle of its upload (here while the task is paused,
// at the storage's progress report) still closes the handle it opened.
TEST_F(UploadJob, AnAbortedUploadGivesItsHandleBack) {
    // More than one 16 MiB chunk, so that the copy reports progress before
    // the end and waits there while the task is paused.
    const EntryPtr entry = written_file("big.bin", std::string(16 * 1024 * 1024 + 1, 'b'));
    const auto task = inqueue_task(entry);
    hand_off_->hold_opens();
    task->set_task_handle(spawn_task(transfer_runtime().executor(), run_upload_job(task)));
    ASSERT_TRUE(eventually([&] { return task->get_task_status().is(TaskStatus::Transfer); }));
    task->pause_task();
    hand_off_->release_opens();
    ASSERT_TRUE(eventually([&] { return task->get_transferred_size() == 0 &&
                                        std::filesystem::exists(root_ / "big.bin.qlmrtmp") &&
                                        std::filesystem::file_size(root_ / "big.bin.qlmrtmp") ==
                                            16u * 1024 * 1024; }));
    EXPECT_TRUE(hand_off_->closed().empty());

    task->abort_task_handle();
    EXPECT_TRUE(eventually([&] { return !hand_off_->closed().empty(); }));
    EXPECT_EQ(hand_off_->closed(), (std::vector<std::uint64_t>{1000}));
    EXPECT_FALSE(std::filesystem::exists(root_ / "big.bin"));
    // The job ran none of its later steps.
    EXPECT_TRUE(task->get_task_status().is(TaskStatus::Pause));
    EXPECT_TRUE(hand_off_->completions().empty());
}

TEST_F(UploadJob, ATaskThatIsNoLongerInqueueIsLeftAlone) {
    for (const TaskStatus& status : {TaskStatus(TaskStatus::Pause), TaskStatus(TaskStatus::Cancel)}) {
        const auto task = inqueue_task(written_file("a.txt", "x"));
        task->set_task_status(status);
        run_job(task);
        EXPECT_EQ(task->get_task_status(), status);
    }
    EXPECT_TRUE(hand_off_->closed().empty());
}

// NotFound with the task's local copy gone never drops the task: the copy
// may be the only content of the file, so it waits in error for good with
// the reason; while the written content is still there NotFound counts as
// any other failure, so that a failed attempt never deletes the only copy
// of a written file.
TEST_F(UploadJob, TheFailureRuleKeepsALostCopysTaskCountsRetriesAndGivesUpAtTheFifth) {
    struct Case {
        std::string name;
        std::uint8_t earlier_failures;
        CoreError error;
        bool source_removed;
        TaskStatus::Kind status;
        std::uint8_t failures_after;
    };
    const CoreError denied(ErrorKind::PermissionDenied, "process \"x.exe\" is not allowed to open file");
    const CoreError fatal_upload = CoreError::upload(UploadFailure::Case::Fatal, "bad part");
    const CoreError not_found(ErrorKind::NotFound, "gone");
    const CoreError refused_name(ErrorKind::WebDavClientError,
                                 FacilityError{403, "server refused with status 403 Forbidden"});
    const CoreError locked(ErrorKind::WebDavClientError, FacilityError{423, "server refused with status 423 Locked"});
    const CoreError unreachable(ErrorKind::HttpClientError, FacilityError{7, "Couldn't connect to server"});
    const CoreError webdav_unreachable(ErrorKind::WebDavClientError,
                                       FacilityError{0, "transport failure: HttpClientError Couldn't connect to server"});
    const std::vector<Case> cases = {
        {"not found, local copy gone", 0, not_found, true, TaskStatus::FatalError, 0},
        {"io not found, local copy gone", 0, io_error_from_errno(ENOENT, "open"), true,
         TaskStatus::FatalError, 0},
        {"not found, source there", 0, not_found, false, TaskStatus::Error, 1},
        {"io not found, source there", 0, io_error_from_errno(ENOENT, "open"), false,
         TaskStatus::Error, 1},
        {"fifth not found, source there", 4, not_found, false, TaskStatus::FatalError, 5},
        {"black list", 0, denied, false, TaskStatus::Error, 1},
        {"fatal upload error", 0, fatal_upload, false, TaskStatus::WaitingforPreprocessing, 1},
        {"fifth failure", 4, denied, false, TaskStatus::FatalError, 5},
        {"fifth fatal upload error", 4, fatal_upload, false, TaskStatus::FatalError, 5},
        // Refused for good: failed at once, not tried again and again.
        {"WebDAV server refuses the name", 0, refused_name, false, TaskStatus::FatalError, 1},
        {"HTTP 400", 0, CoreError::http(400, "bad request"), false, TaskStatus::FatalError, 1},
        // Refusals that may pass are retried.
        {"WebDAV lock", 0, locked, false, TaskStatus::Error, 1},
        {"HTTP 429", 0, CoreError::http(429, "slow down"), false, TaskStatus::Error, 1},
        {"HTTP 500", 0, CoreError::http(500, "oops"), false, TaskStatus::Error, 1},
        // A storage that cannot be reached: the upload waits, counting
        // toward no limit.
        {"connection refused", 0, unreachable, false, TaskStatus::Error, 0},
        {"connection refused after four failures", 4, unreachable, false, TaskStatus::Error, 4},
        {"WebDAV transport failure", 4, webdav_unreachable, false, TaskStatus::Error, 4},
    };
    for (const auto& c : cases) {
        const EntryPtr entry = written_file("f.txt", "content");
        const auto task = inqueue_task(entry);
        for (int i = 0; i < c.earlier_failures; ++i) task->add_failure();
        const std::filesystem::path copy = temp_file_of(entry);
        if (c.source_removed) std::filesystem::remove(copy);
        hand_off_->fail_next_opens({c.error});
        run_job(task);
        EXPECT_EQ(task->get_task_status().kind, c.status) << c.name;
        EXPECT_EQ(task->get_fail_count(), c.failures_after) << c.name;
        EXPECT_EQ(task->refused_for_good(),
                  c.status == TaskStatus::FatalError && (c.failures_after == 1 || c.source_removed))
            << c.name;
        if (c.source_removed) {
            const std::string message = task->get_task_status().message;
            EXPECT_TRUE(message.starts_with("the local copy ") && message.find(" was not found: ") != std::string::npos)
                << c.name << ": " << message;
            // The file leaves the tree and lets go of the copy; the task
            // attaches it from its record when it starts again.
            EXPECT_FALSE(entry->get_local_entry()) << c.name;
            EXPECT_TRUE(task->copy_lost()) << c.name;
            EXPECT_EQ(hand_off_->completions().back(), std::make_pair(std::string("f.txt"), false)) << c.name;
            EXPECT_EQ(task->get_upload_record().source.value, copy.string()) << c.name;
        } else if (c.status == TaskStatus::Error || c.status == TaskStatus::FatalError) {
            EXPECT_EQ(task->get_task_status().message, c.error.display()) << c.name;
        }
        if (!c.source_removed) {
            EXPECT_EQ(read(copy), "content") << c.name;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(root_ / "f.txt"));
}

// A task whose place a newer version of its file took in the queue leaves
// the entry to the newer task when the old copy is gone: that copy went
// with the old version, and the file is the newer task's to upload.
TEST_F(UploadJob, ATaskReplacedByANewerVersionLeavesTheFileToIt) {
    const EntryPtr entry = written_file("f.txt", "content");
    const auto old_task = inqueue_task(entry);
    const auto newer = inqueue_task(entry);
    std::filesystem::remove(temp_file_of(entry));
    hand_off_->fail_next_opens({CoreError(ErrorKind::NotFound, "gone")});
    run_job(old_task);
    EXPECT_TRUE(entry->get_local_entry());
    EXPECT_TRUE(hand_off_->completions().empty());
    EXPECT_EQ(manager_->find(newer->get_task_path()), newer);
    EXPECT_TRUE(newer->get_task_status().is(TaskStatus::Inqueue));
    EXPECT_EQ(newer->get_task_entry(), entry);
}

// A storage that answers NotFound mid-upload once (a folder removed in the
// cloud, an expired upload id): the written file stays and the next attempt
// delivers it.
TEST_F(UploadJob, ANotFoundFromTheStorageKeepsTheWrittenFileForTheNextAttempt) {
    testing::FakeProvider::Options options;
    options.accepts_uploads = true;
    auto fake = std::make_shared<testing::FakeProvider>(options);
    cloud_api_registry().insert(fake, "/fake");
    const EntryPtr written = written_file("new.txt", "only copy");
    const EntryPtr entry = std::make_shared<Entry>(
        Entry::make(EntryAttr::make(std::nullopt, "new.txt", FileType::RegularFile), *fake));
    entry->set_local_entry(written->get_local_entry());
    entry->set_parent(*fake->root_entry());
    const auto task = inqueue_task(entry);
    const CoreError missing(ErrorKind::NotFound, "upload id expired");
    fake->fail_once("upload", "new.txt", missing);

    run_job(task);
    EXPECT_EQ(task->get_task_status().kind, TaskStatus::Error);
    EXPECT_EQ(task->get_task_status().message, missing.display());
    ASSERT_TRUE(entry->get_local_entry());
    EXPECT_EQ(read(temp_file_of(entry)), "only copy");

    task->set_task_status(TaskStatus::Inqueue);
    run_job(task);
    EXPECT_TRUE(task->get_task_status().is(TaskStatus::Finish));
    auto listed = block_on(fake->get_subfiles(*fake->root_entry()));
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(fake->item((*listed)[0]->get_id())->content, "only copy");
    cloud_api_registry().remove(fake->api_name(), fake->api_user());
}

TEST_F(UploadJob, AStorageWithoutUploadsFailsEachAttemptUntilFatal) {
    auto fake = std::make_shared<testing::FakeProvider>();
    cloud_api_registry().insert(fake, "/fake");
    const EntryPtr entry = written_file("a.txt", "abc");
    const EntryPtr on_fake = std::make_shared<Entry>(
        Entry::make(EntryAttr::make(std::nullopt, "a.txt", FileType::RegularFile), *fake));
    on_fake->set_local_entry(entry->get_local_entry());
    on_fake->set_parent(*fake->root_entry());
    const auto task = inqueue_task(on_fake);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        task->set_task_status(TaskStatus::Inqueue);
        run_job(task);
        EXPECT_EQ(task->get_task_status().kind,
                  attempt < 5 ? TaskStatus::Error : TaskStatus::FatalError);
    }
    EXPECT_EQ(task->get_task_status().message,
              CoreError(ErrorKind::Unsupported, "upload is not supported for FakeCloud").display());
    cloud_api_registry().remove(fake->api_name(), fake->api_user());
}

TEST_F(UploadJob, ACopyChecksItsDestinationFirst) {
    const EntryPtr folder = std::make_shared<Entry>(
        Entry::make(EntryAttr::make(std::nullopt, "f", FileType::Directory), *storage_));
    hand_off_->add_entry("/dest/f", folder);
    const auto onto_folder = copy_task("f");
    run_job(onto_folder);
    EXPECT_EQ(onto_folder->get_task_status(), TaskStatus::fatal_error("A folder with same name exists"));
    EXPECT_EQ(onto_folder->get_fail_count(), 0u);

    hand_off_->add_entry("/dest/e.txt", written_file("e.txt", "old"));
    const auto onto_file = copy_task("e.txt");
    run_job(onto_file);
    EXPECT_TRUE(onto_file->get_task_status().is(TaskStatus::Skipped));
}

}  // namespace
}  // namespace cloudapi
