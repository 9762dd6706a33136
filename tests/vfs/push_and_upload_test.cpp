/*
 * Follows a change to those who hear of it, the subscribers of the push stream and the sink that
 * stands for the mounted drives, and checks how the entry for an upload is prepared and given up.
 * The sink is one global callback, and the tests let it capture their local variables by
 * reference, so each test that sets it must clear it before those variables go. In the upload
 * tests the entry returned by the prepare step is what the completing step takes.
 */
#include <gtest/gtest.h>

#include "service/change_dispatcher.hpp"
#include "vfs/drive_change_sink.hpp"
#include "vfs/fs/push_stream.hpp"
#include "transfers/queue/file_system_upload_hand_off.hpp"
#include "kit/channel.hpp"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::kit::VPath;
using cloudapi::service::ChangeDispatcher;
using cloudapi::transfers::queue::UploadSource;
using cloudapi::transfers::queue::UploadTask;
using cloudapi::vfs::ChangeEvent;
using cloudapi::vfs::DriveNoticePtr;
using cloudapi::vfs::announce_change;
using cloudapi::vfs::send_change_event;
using cloudapi::vfs::set_drive_change_sink;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::fs::FileChangeReply;
using cloudapi::vfs::fs::MountNotice;
using cloudapi::vfs::fs::MountReply;
using cloudapi::vfs::fs::ProcessInfo;
using cloudapi::vfs::fs::PushReply;
using cloudapi::vfs::fs::TextNotice;
using cloudapi::vfs::fs::TextReply;
using cloudapi::vfs::fs::broadcast_push_message;
using cloudapi::transfers::queue::complete_upload_and_update_cache;
using cloudapi::vfs::fs::new_process_info;
using cloudapi::transfers::queue::prepare_upload_destination;
using cloudapi::vfs::fs::push_subscribers;
using cloudapi::vfs::fs::subscribe_push_messages;

namespace {

// Adds nothing to the fixture; it gives these tests a suite of their own.
class PushStream : public VfsTest {};

TEST_F(PushStream, NoticesBecomeRepliesInOrderWithTheEntryNowAtThePath) {
    fake->add_file(fake->root_id(), "here.txt", "x");
    // Subscribing comes before the first broadcast, so that no notice is missed. Seven notices are
    // sent before the first one is received, fewer than the 8 asked for here.
    auto replies = subscribe_push_messages(8);
    broadcast_push_message(TextNotice{7, "hello"});
    broadcast_push_message(ChangeEvent::created("/fake/here.txt", false));
    broadcast_push_message(ChangeEvent::created("/fake/gone.txt", false));
    broadcast_push_message(ChangeEvent::renamed("/fake/old.txt", "/fake/here.txt", false));
    broadcast_push_message(ChangeEvent::deleted("/fake/here.txt", false));
    broadcast_push_message(MountNotice{"Mount", "/mnt/x", "success", "why"});
    broadcast_push_message(MountNotice{"mount", "/mnt/x", "failed", "why"});

    std::vector<PushReply> got;
    // The count has to match the number of broadcasts above: the stream stays open, so an eighth
    // receive would find nothing to return.
    for (int i = 0; i < 7; ++i) {
        auto reply = run(replies.receive());
        ASSERT_TRUE(reply);
        got.push_back(std::move(*reply));
    }
    EXPECT_EQ(std::get<TextReply>(got[0]).text, "hello");
    const auto& created = std::get<FileChangeReply>(got[1]);
    EXPECT_EQ(created.kind, 0u);
    ASSERT_TRUE(created.entry);
    EXPECT_EQ(created.entry->get_name(), "here.txt");
    // Nothing exists at /fake/gone.txt, so the reply still arrives but carries no entry.
    EXPECT_FALSE(std::get<FileChangeReply>(got[2]).entry);
    // The entry is looked up at the new path: /fake/old.txt was never added, yet the reply has an
    // entry because here.txt exists.
    const auto& renamed = std::get<FileChangeReply>(got[3]);
    EXPECT_EQ(renamed.kind, 2u);
    EXPECT_EQ(renamed.path, "/fake/old.txt");
    EXPECT_EQ(renamed.new_path, "/fake/here.txt");
    EXPECT_TRUE(renamed.entry);
    // The file here.txt is still in the account, so the missing entry shows that a deletion is
    // sent without one. The kinds seen here are 0 for created, 1 for deleted and 2 for renamed.
    const auto& deleted = std::get<FileChangeReply>(got[4]);
    EXPECT_EQ(deleted.kind, 1u);
    EXPECT_FALSE(deleted.entry);
    // The two mount notices differ in the case of their first word as well as in their outcome:
    // "Mount" gives unmount true, "mount" gives false.
    const auto& capital = std::get<MountReply>(got[5]);
    EXPECT_TRUE(capital.unmount);
    EXPECT_TRUE(capital.success);
    const auto& lower = std::get<MountReply>(got[6]);
    EXPECT_FALSE(lower.unmount);
    EXPECT_FALSE(lower.success);
}

TEST_F(PushStream, AClosedStreamRemovesItsSubscriber) {
    // Other subscribers may exist already, so the test compares with this number and not with
    // zero.
    const std::size_t before = push_subscribers().size();
    {
        auto replies = subscribe_push_messages(1);
        EXPECT_EQ(push_subscribers().size(), before + 1);
    }
    broadcast_push_message(TextNotice{1, "anyone?"});
    // Removal need not have happened when the broadcast returns, so the test polls for up to 500
    // times 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && push_subscribers().size() > before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Not an equality, because an older subscriber may disappear during the wait too.
    EXPECT_LE(push_subscribers().size(), before);
}

TEST_F(PushStream, DrivesGetTheChangesThatDidNotComeFromADriveAsTheyAreSent) {
    std::vector<ChangeEvent> to_drives;
    std::mutex mutex;
    set_drive_change_sink([&](const ChangeEvent& event, const DriveNoticePtr&) {
        std::lock_guard lock(mutex);
        to_drives.push_back(event);
    });
    auto replies = subscribe_push_messages(4);
    ChangeDispatcher dispatcher;
    run(dispatcher.on_change(ChangeEvent::deleted("/fake/a", false), false));
    run(dispatcher.on_change(ChangeEvent::deleted("/fake/b", false), true));
    EXPECT_TRUE(to_drives.empty()) << "the dispatcher leaves the drives to the sender";
    // The last argument is false for a change that came from a drive and true for one that did
    // not. Only /fake/b reaches the sink, while the push stream below reports both paths.
    send_change_event(*fs, ChangeEvent::deleted("/fake/a", false), false);
    send_change_event(*fs, ChangeEvent::deleted("/fake/b", false), true);
    // Cleared before the vector is read without the lock, and before the variables captured by
    // reference go out of scope.
    set_drive_change_sink(nullptr);
    EXPECT_EQ(to_drives, std::vector<ChangeEvent>{ChangeEvent::deleted("/fake/b", false)});
    EXPECT_EQ(std::get<FileChangeReply>(*run(replies.receive())).path, "/fake/a");
    EXPECT_EQ(std::get<FileChangeReply>(*run(replies.receive())).path, "/fake/b");
}

// A change operation answers once every drive that took the change has told
// its kernel: the drive here lets go of the notice from its own thread.
TEST_F(PushStream, AnAnnouncedChangeReturnsOnlyOnceTheDrivesHaveSentIt) {
    std::atomic<int> sent{0};
    set_drive_change_sink([&](const ChangeEvent&, const DriveNoticePtr& notice) {
        for (int drive = 0; drive < 2; ++drive) {
            // Held before the thread starts; if the thread did this itself, the announcement could
            // find nobody holding the notice and return too early.
            notice->hold();
            // The notice is captured by copy, so it lives as long as the detached thread needs it.
            // The counter goes up before the release, so once both holds are released it must read
            // 2, and no thread touches it after that.
            std::thread([&sent, notice] {
                ++sent;
                notice->release();
            }).detach();
        }
    });
    run(announce_change(*fs, ChangeEvent::created("/fake/c", false), true));
    EXPECT_EQ(sent.load(), 2);
    run(announce_change(*fs, ChangeEvent::created("/fake/d", false), false));
    EXPECT_EQ(sent.load(), 2) << "a drive's own change goes to no drive";
    set_drive_change_sink(nullptr);
    // With no sink set nobody holds the notice, and the announcement must still come to an end.
    run(announce_change(*fs, ChangeEvent::created("/fake/e", false), true));
}

class UploadHandOffTest : public VfsTest {
protected:
    // Describes a copy from a path in the tree. The size of 6 is the length of the content
    // "source", and it is set by hand because no storage is asked for it here.
    UploadTask record(std::string parent, std::string name) {
        UploadTask task;
        task.source.kind = UploadSource::RemotePath;
        task.source.value = "/fake/source.txt";
        task.parent_path = std::move(parent);
        task.name = std::move(name);
        task.size = 6;
        return task;
    }
    const ProcessInfo upload = new_process_info("upload");
};

TEST_F(UploadHandOffTest, ACopyDestinationIsBuiltWithItsFoldersAndStaysHiddenUntilUploaded) {
    fake->add_file(fake->root_id(), "source.txt", "source");
    // Neither "new" nor "deeper" exists, so preparing the destination has to create both folders.
    auto prepared =
        run(prepare_upload_destination(*fs, upload, record("/fake/new/deeper", "c.txt")));
    ASSERT_TRUE(prepared) << prepared.error().display();
    const EntryPtr entry = *prepared;
    EXPECT_EQ(entry->get_path(), "/fake/new/deeper/c.txt");
    EXPECT_EQ(entry->get_size(), 6u);
    EXPECT_TRUE(entry->get_linked_entry());
    EXPECT_TRUE(find("/fake/new/deeper"));
    // The folder is there, but the new entry is in neither its listing nor the path index. Whoever
    // needs it before the upload is done must keep the returned pointer.
    EXPECT_TRUE(names_in("/fake/new/deeper", false).empty());
    EXPECT_FALSE(fs->entries_by_path.find(VPath("/fake/new/deeper/c.txt")));

    // If the destination exists already, its own entry is returned and no second one is made for
    // the same path.
    auto existing = run(prepare_upload_destination(*fs, upload, record("/fake", "source.txt")));
    ASSERT_TRUE(existing);
    EXPECT_EQ(*existing, find("/fake/source.txt"));
}

TEST_F(UploadHandOffTest, AnUploadNeverFinishedLeavesItsFoldersListing) {
    UploadTask task = record("/fake", "memory.txt");
    // With its content in the task itself, the upload is shown at once in the listing and the path
    // index, unlike the copy in the test above. The text "inline" has 6 bytes, which agrees with
    // the size set by record().
    task.source.kind = UploadSource::SourceContent;
    task.source.value = "inline";
    auto prepared = run(prepare_upload_destination(*fs, upload, task));
    ASSERT_TRUE(prepared) << prepared.error().display();
    EXPECT_EQ(names_in("/fake", false), std::vector<std::string>{"memory.txt"});
    EXPECT_TRUE(fs->entries_by_path.find(VPath("/fake/memory.txt")));
    // The false says that the upload did not succeed, so the entry has to leave both places it was
    // put in; otherwise the folder would go on showing a file the account does not have.
    run(complete_upload_and_update_cache(*fs, *prepared, false));
    EXPECT_TRUE(names_in("/fake", false).empty());
    EXPECT_FALSE(fs->entries_by_path.find(VPath("/fake/memory.txt")));

    // Only the name differs from the task above, so it is the name that keeps this entry out of
    // the listing.
    UploadTask hidden_task = task;
    hidden_task.name = "part.qlmrfile";
    auto hidden = run(prepare_upload_destination(*fs, upload, hidden_task));
    ASSERT_TRUE(hidden);
    EXPECT_TRUE(names_in("/fake", false).empty());
}

}  // namespace
}  // namespace cloudapi::testing
