// Closing, flushing and deleting entries with their temporary files,
// shadows and linked entries, and the bookkeeping of a delete.
#include <gtest/gtest.h>

#include <mutex>

#include "storages/apilocalfile.hpp"
#include "vfs/provider/apisearch.hpp"
#include "vfs/change_events.hpp"
#include "support/recording_change_listener.hpp"
#include "transfers/download/downloader_table.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/close_delete.hpp"
#include "vfs/entry/write.hpp"
#include "vfs/fs/delete.hpp"
#include "entry_test_support.hpp"
#include "vfs/local_tmp_file.hpp"
#include "support/queued_upload.hpp"
#include "transfers/queue/transfer_queue.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::VPath;
using cloudapi::transfers::download::downloaders;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::transfers::queue::transfer_queue;
using cloudapi::vfs::ChangeEvent;
using cloudapi::vfs::ChangeKind;
using cloudapi::vfs::OpenFile;
using cloudapi::vfs::fh_table;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::get_subfiles;
using cloudapi::vfs::path_index;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::FlagCell;
using cloudapi::vfs::entry::close_entry_file;
using cloudapi::vfs::entry::delete_entry;
using cloudapi::vfs::entry::entry_write;
using cloudapi::vfs::entry::flush_entry_file;
using cloudapi::vfs::entry::index_entry_path;
using cloudapi::vfs::entry::mark_modified;
using cloudapi::vfs::entry::open_downloader;
using cloudapi::vfs::entry::open_handles_of;
using cloudapi::vfs::entry::remove_downloader;
using cloudapi::vfs::fs::ProcessInfo;
using cloudapi::vfs::fs::delete_entry;

namespace {

using testing::bytes_of;
using testing::EntryTest;
using testing::run;

// Most tests here start from written_file, which leaves a file with two halves: the temporary file
// holding the local write and the file at `fake` behind it. Closing, flushing and deleting have to
// treat both, and the recorder collects the change events that follow.
class CloseDelete : public EntryTest {
protected:
    void SetUp() override {
        EntryTest::SetUp();
        // The recorder is set up after the base fixture and is dropped before it in TearDown, so
        // it only exists while the base's state does.
        recorder.emplace();
    }
    void TearDown() override {
        recorder.reset();
        EntryTest::TearDown();
    }

    // Puts the file at the fake storage and then lists /acc, so the tests get the entry the file
    // system made from the listing and not a hand-built one.
    EntryPtr cloud_file(const std::string& name, const std::string& content) {
        fake->add_file(fake->root_id(), name, content);
        EXPECT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc", true, false, false)));
        return find("/acc/" + name);
    }

    // The file written locally at offset 0.
    EntryPtr written_file(const std::string& name) {
        // Writing through `fh` creates the local entry with its temporary file and ties that
        // handle to it, which is why closing with `fh` succeeds later and closing with another
        // number fails.
        const EntryPtr file = cloud_file(name, "cloud content");
        EXPECT_TRUE(run(entry_write(*file, fh, bytes_of("local"), 0)));
        mark_modified(*file);
        return file;
    }

    std::vector<ChangeEvent> events_so_far() { return (*recorder)->events(); }

    // One handle number for each test, drawn from the shared table so that it does not collide
    // with the others drawn there.
    const std::uint64_t fh = fh_table().next_fh();
    const ProcessInfo process{};
    std::optional<testing::ScopedChangeRecorder> recorder;
};

TEST_F(CloseDelete, FlushWritesOnlyModifiedFilesAndKeepsTheFlagOnFailure) {
    const EntryPtr clean = cloud_file("clean.txt", "x");
    // An unmodified file is no error: the call succeeds and its value, false, says that nothing
    // was written.
    auto nothing = run(flush_entry_file(*clean, fh));
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);

    const EntryPtr file = written_file("dirty.txt");
    auto flushed = run(flush_entry_file(*file, fh));
    ASSERT_TRUE(flushed) << flushed.error().display();
    EXPECT_TRUE(*flushed);
    EXPECT_FALSE(file->is_modified());

    const EntryPtr lost = written_file("lost.txt");
    const auto local = lost->get_local_entry();
    // The local entry is fetched first because its id, the temporary file's path, is needed after
    // the close. Removing that file then leaves the flush nothing to read.
    ASSERT_TRUE(run(close_entry_file(*lost, fh)));
    std::filesystem::remove(local->entry()->get_id());
    auto failed = run(flush_entry_file(*lost, fh));
    ASSERT_FALSE(failed);
    // The flag has to survive the failure, or the unsaved write would look saved and no later
    // flush would try again.
    EXPECT_TRUE(lost->is_modified());
}

TEST_F(CloseDelete, ClosingGoesOnThroughEveryRelatedEntryAndReportsTheFirstFailure) {
    const EntryPtr file = written_file("closing.txt");
    // The open downloader gives the file a second related object besides its local entry, so the
    // test can see whether a close that fails on one still reaches the other.
    ASSERT_TRUE(run(open_downloader(*file, fh, 0)));
    const auto downloader = downloaders().find(VPath("/acc/closing.txt"));
    ASSERT_TRUE(downloader);
    const std::uint64_t unknown = fh_table().next_fh();
    // The local entry does not know this handle and reports NotFound. The downloader's use count
    // must have dropped below 1 all the same, since stopping at the first failure would leave the
    // downloader counted as in use.
    auto closed = run(close_entry_file(*file, unknown));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(),
              CoreError(ErrorKind::NotFound, "close file fh " + std::to_string(unknown) + " not found"));
    EXPECT_LT(downloader->use_count.get(), 1);
    // The failed close left the real handle open, so closing it now still succeeds.
    ASSERT_TRUE(run(close_entry_file(*file, fh)));
    remove_downloader(*file);
}

TEST_F(CloseDelete, DeletingAWrittenFileDeletesItsTemporaryFileAndTheCloudFile) {
    const EntryPtr file = written_file("gone.txt");
    // Both ids are read before the delete, which detaches the local entry and with it the way to
    // the temporary file's path.
    const std::string id = file->get_id();
    const std::string temp = file->get_local_entry()->entry()->get_id();
    ASSERT_TRUE(std::filesystem::exists(temp));
    ASSERT_TRUE(run(delete_entry(*file, false)));
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_FALSE(fake->item(id));
    EXPECT_FALSE(file->get_local_entry());
}

TEST_F(CloseDelete, AFailedDeleteOfTheShadowIsReported) {
    const EntryPtr file = written_file("stays.txt");
    const std::string temp = file->get_local_entry()->entry()->get_id();
    // Only the cloud half of the delete is made to fail. The temporary file goes regardless and
    // the local entry is detached, so a failure here does not bring the local copy back, and the
    // storage's error comes through unchanged.
    fake->fail_on("delete", file->get_id(), CoreError(ErrorKind::PermissionDenied, "locked"));
    auto deleted = run(delete_entry(*file, false));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), CoreError(ErrorKind::PermissionDenied, "locked"));
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_FALSE(file->get_local_entry());
}

TEST_F(CloseDelete, ALinkedEntryIsDeletedWithoutAnyStorage) {
    const EntryPtr source = cloud_file("source.txt", "abc");
    const EntryPtr shown = cloud_file("shown.txt", "");
    shown->set_linked_entry(*source);
    // The count is taken after both listings, so any further call to the storage would come from
    // the delete itself. The linked source must also still be there.
    const auto calls = fake->calls().size();
    ASSERT_TRUE(run(delete_entry(*shown, false)));
    EXPECT_EQ(fake->calls().size(), calls);
    EXPECT_TRUE(fake->item(source->get_id()));
}

// A file deleted while handles are open loses its name at its storage; the
// handles stay in the table, and every entry of the file is marked
// unlinked under an id of its own, so a new file of the name is another.
TEST_F(CloseDelete, AFileDeletedWhileOpenKeepsItsHandlesAndLosesItsName) {
    // A real folder is used because in LocalFsAPI entries the id is the path, so a deleted file's
    // id would otherwise be met again by a new file of the same name.
    const auto folder = std::filesystem::path(std::getenv("TAVRIN_HOME")) / "entry-delete";
    std::filesystem::create_directories(folder);
    const auto storage = std::make_shared<storages::LocalFsAPI>(folder.string());
    testing::ScopedRegistration registered(storage, "/local");
    const auto path = (folder / "open.txt").string();
    { std::ofstream(path) << "data"; }
    const EntryPtr file = std::make_shared<Entry>(
        Entry::make(EntryAttr::make(path, "open.txt", FileType::RegularFile), *storage));
    file->set_parent(*acc);
    const std::uint64_t first = fh_table().next_fh();
    const std::uint64_t second = fh_table().next_fh();
    // A second entry of the same file, as a fresh listing of a local folder
    // gives one.
    const EntryPtr listed = std::make_shared<Entry>(
        Entry::make(EntryAttr::make(path, "open.txt", FileType::RegularFile), *storage));
    listed->set_parent(*acc);
    // Each handle holds a different entry object of the one file. The delete is given only `file`,
    // so it has to reach `listed` through the handle table.
    fh_table().insert(first, OpenFile{{}, file});
    fh_table().insert(second, OpenFile{{}, listed});
    ASSERT_TRUE(run(delete_entry(*file, false)));
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(fh_table().find(first));
    ASSERT_TRUE(fh_table().find(second));
    // The new id differs from the path for both entries, and the size stays at the 4 bytes of
    // "data" although the name is gone from the disk.
    for (const auto& entry : {file, listed}) {
        EXPECT_TRUE(entry->get_shared_flag(FlagCell::Unlinked));
        EXPECT_NE(entry->get_id(), path);
        EXPECT_EQ(entry->get_size(), 4u);
    }
    // Both entries must get the same new id, not one each, so that open_handles_of still finds the
    // two handles together when asked about either entry.
    EXPECT_EQ(file->get_id(), listed->get_id());
    EXPECT_EQ(open_handles_of(*file).size(), 2u);
    fh_table().remove(first);
    fh_table().remove(second);
}

// Where ids are paths the file that took a replaced file's name has the
// replaced file's id until the change is done. Its handles are not the
// replaced file's: the cancel of the replaced file's upload lets go of that
// file's copy instead of keeping it for them, after which nothing would
// ever remove it.
TEST_F(CloseDelete, AFileThatLeftTheTreeSharesNoHandleWithTheFileNowAtItsName) {
    const EntryPtr left = written_file("left.txt");
    const std::string temp = left->get_local_entry()->entry()->get_id();
    testing::queue_upload("/acc/left.txt", left);
    // Setting the flag by hand puts the entry in the state of a replaced file. It is what tells
    // `left` from `now_there`, since the two have the same id and the same path.
    left->set_shared_flag(FlagCell::Unlinked, true);
    const auto now_there = std::make_shared<Entry>(
        Entry::make(EntryAttr::make(left->get_id(), "left.txt", FileType::RegularFile), *fake));
    now_there->set_parent(*acc);
    const std::uint64_t other = fh_table().next_fh();
    fh_table().insert(other, OpenFile{{}, now_there});
    // Cancelling the upload looks for open handles before letting go of the copy. The one handle
    // inserted here belongs to `now_there`, and matching by id alone would count it for `left` and
    // keep the temporary file.
    run(transfer_queue().on_deleted("/acc/left.txt"));
    EXPECT_FALSE(std::filesystem::exists(temp)) << "the left file's copy is kept for the other file's handle";
    EXPECT_FALSE(left->get_local_entry());
    fh_table().remove(other);
}

// The calls with a file system and process go to the outer delete_entry, which adds the flag, path
// index, queue and listing to the storage delete of the two-argument one. The three parts cover a
// refusal, a storage failure and a success.
TEST_F(CloseDelete, RemovingAnEntryKeepsTheBookkeepingWithTheStorage) {
    // The entry belongs to the search storage although it hangs under the account, and it is the
    // storage that decides: search results are refused with PermissionDenied.
    const EntryPtr result = std::make_shared<Entry>(
        Entry::make(EntryAttr::make("r", "result.txt", FileType::RegularFile), *vfs::provider::get_search_api()));
    result->set_parent(*acc);
    auto refused = run(delete_entry(*get_file_system(), process, result, false, true, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError(ErrorKind::PermissionDenied,
                                         "Can not delete search result files from file system"));

    const EntryPtr stuck = written_file("stuck.txt");
    index_entry_path(path_index(), "/acc/stuck.txt", stuck);
    // The storage refuses, so the file still exists and has to stay reachable: the index keeps its
    // path and the modified flag stays set. Clearing either before the storage has answered would
    // lose track of a file that is still there.
    fake->fail_on("delete", stuck->get_id(), CoreError(ErrorKind::PermissionDenied, "locked"));
    EXPECT_FALSE(run(delete_entry(*get_file_system(), process, stuck, false, true, false)));
    EXPECT_TRUE(stuck->is_modified()) << "a failed delete keeps the unsaved writes marked";
    EXPECT_EQ(path_index().find(VPath("/acc/stuck.txt")), stuck);

    const EntryPtr file = written_file("queued.txt");
    index_entry_path(path_index(), "/acc/queued.txt", file);
    testing::queue_upload("/acc/queued.txt", file);
    // After a successful delete all the bookkeeping follows. The flag is cleared, the path leaves
    // the index and the listing, and the queued upload is cancelled, though its task can still be
    // found in the queue with the status Cancel.
    ASSERT_TRUE(run(delete_entry(*get_file_system(), process, file, false, true, false)));
    EXPECT_FALSE(file->is_modified());
    EXPECT_FALSE(path_index().find(VPath("/acc/queued.txt")));
    EXPECT_TRUE(transfer_queue().find("/acc/queued.txt")->get_task_status().is(TaskStatus::Cancel));
    auto listed = run(get_subfiles(*get_file_system(), std::nullopt, "/acc", false, false, false));
    ASSERT_TRUE(listed);
    for (const auto& e : *listed) EXPECT_NE(e->get_name(), "queued.txt");
    // The event may arrive after delete_entry has returned, so the recorder is polled. The whole
    // event is compared, kind and path included, so events from the earlier steps do not end the
    // wait.
    run(testing::wait_until([&] {
        for (const auto& e : events_so_far()) {
            if (e == ChangeEvent{ChangeKind::Deleted, "/acc/queued.txt", {}, false}) return true;
        }
        return false;
    }));
}

}  // namespace
}  // namespace cloudapi
