// Renaming entries (at their storage, their shadows, in memory, account
// folders in the registry) and moving them by path through the file
// system's rename.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "vfs/change_events.hpp"
#include "support/recording_change_listener.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "transfers/download/downloader_table.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/create.hpp"
#include "vfs/entry/rename.hpp"
#include "vfs/entry/write.hpp"
#include "vfs/fs/rename.hpp"
#include "jobs/system_tasks.hpp"
#include "entry_test_support.hpp"
#include "support/queued_upload.hpp"
#include "transfers/queue/transfer_queue.hpp"

namespace cloudapi {

using cloudapi::jobs::system_tasks;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::VPath;
using cloudapi::kit::VoidResult;
using cloudapi::transfers::download::downloaders;
using cloudapi::transfers::queue::transfer_queue;
using cloudapi::vfs::ChangeEvent;
using cloudapi::vfs::ChangeKind;
using cloudapi::vfs::create_dir_with_api;
using cloudapi::vfs::debug_text;
using cloudapi::vfs::fh_table;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::get_subfiles;
using cloudapi::vfs::path_index;
using cloudapi::vfs::remove_api_entry;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::create_file_entry;
using cloudapi::vfs::entry::debug_text;
using cloudapi::vfs::entry::entry_write;
using cloudapi::vfs::entry::index_entry_path;
using cloudapi::vfs::entry::open_downloader;
using cloudapi::vfs::entry::remove_downloader;
using cloudapi::vfs::entry::rename_api;
using cloudapi::vfs::fs::ProcessInfo;
using cloudapi::vfs::fs::debug_text;
using cloudapi::vfs::fs::rename_by_path;
using cloudapi::vfs::provider::cloud_api_registry;
using cloudapi::vfs::provider::debug_text;
using cloudapi::vfs::provider::set_registry_saver;

namespace {

using testing::bytes_of;
using testing::EntryTest;
using testing::FakeProvider;
using testing::run;

// Fixture for renames through rename_api, which work on an entry the test already holds. The
// derived MoveOrRename reuses its helpers for moves by path.
class Rename : public EntryTest {
protected:
    // Puts the file into the fake storage first and lists the folder afterwards, because the entry
    // that find returns comes from that listing. folder_id and folder_path must name the same
    // folder, or the listing would not show the new file.
    EntryPtr cloud_file(const std::string& folder_id, const std::string& folder_path,
                        const std::string& name) {
        fake->add_file(folder_id, name, "content");
        EXPECT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, folder_path, true, false, false)));
        return find(folder_path + "/" + name);
    }

    std::size_t calls_of(const std::string& call) const {
        const auto all = fake->calls();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
    }

    const ProcessInfo process{};
    // A fresh handle number for each test, so downloaders and writes opened under it do not mix
    // with those of another test.
    const std::uint64_t fh = fh_table().next_fh();
};

TEST_F(Rename, TheSameNameChangesNothing) {
    const EntryPtr file = cloud_file(fake->root_id(), "/acc", "same.txt");
    ASSERT_TRUE(run(open_downloader(*file, fh, 0)));
    // Counted after the downloader is open, so that whatever opening it asks of the storage does
    // not blur the comparison below.
    const auto calls = fake->calls().size();
    ASSERT_TRUE(run(rename_api(*file, "same.txt", false, cloudapi::vfs::provider::NameTaken::MustBeFree)));
    // Trailing blanks are dropped before the names are compared, the ideographic space U+3000 and
    // the tab included, so this too is the name the file already has.
    ASSERT_TRUE(run(rename_api(*file, "same.txt \u3000\t", false, cloudapi::vfs::provider::NameTaken::MustBeFree)));
    EXPECT_EQ(fake->calls().size(), calls);
    // A rename that changes nothing must leave the open downloader alone; a real one drops it, as
    // the next test shows.
    EXPECT_TRUE(downloaders().find(VPath("/acc/same.txt")));
    remove_downloader(*file);
}

TEST_F(Rename, TheStorageRenamesTheObjectAndTheOldDownloaderGoes) {
    const EntryPtr file = cloud_file(fake->root_id(), "/acc", "old.txt");
    cloud_file(fake->root_id(), "/acc", "taken.txt");
    ASSERT_TRUE(run(open_downloader(*file, fh, 0)));
    // The name belongs to another file in the same folder and MustBeFree forbids taking it over,
    // so the rename is refused with the name in the message.
    auto clash = run(rename_api(*file, "taken.txt", false, cloudapi::vfs::provider::NameTaken::MustBeFree));
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error(), CoreError(ErrorKind::AlreadyExists, "rename taken.txt failed, file name exists"));

    // The trailing space is cut from the name before it is used: both the entry and the stored
    // object end up as "new.txt".
    ASSERT_TRUE(run(rename_api(*file, "new.txt ", false, cloudapi::vfs::provider::NameTaken::MustBeFree)));
    EXPECT_EQ(file->get_name(), "new.txt");
    EXPECT_EQ(fake->item(file->get_id())->name, "new.txt");
    // Downloaders are looked up by path, so one left under the old path would no longer belong to
    // any file there.
    EXPECT_FALSE(downloaders().find(VPath("/acc/old.txt")));

    // When the storage refuses, the entry has to keep the name the object still has there, or the
    // tree and the storage would disagree.
    fake->fail_on("rename_entry", file->get_id(), CoreError(ErrorKind::PermissionDenied, "no"));
    EXPECT_FALSE(run(rename_api(*file, "other.txt", false, cloudapi::vfs::provider::NameTaken::MustBeFree)));
    EXPECT_EQ(file->get_name(), "new.txt");
}

TEST_F(Rename, ALocallyWrittenFileRenamesItsShadowOrOnlyItself) {
    const EntryPtr written = cloud_file(fake->root_id(), "/acc", "written.txt");
    // The write gives the entry a local copy while its cloud object still exists, so the rename
    // has to reach that object as well as the entry.
    ASSERT_TRUE(run(entry_write(*written, fh, bytes_of("x"), 0)));
    ASSERT_TRUE(run(rename_api(*written, "renamed.txt", false, cloudapi::vfs::provider::NameTaken::MustBeFree)));
    EXPECT_EQ(fake->item(written->get_id())->name, "renamed.txt");

    auto created = run(create_file_entry(process, "/acc/fresh.txt", 0x102));
    ASSERT_TRUE(created);
    // A file just created has no object at the storage yet. Its rename changes the entry alone,
    // which the unchanged call count proves.
    const auto calls = fake->calls().size();
    ASSERT_TRUE(run(rename_api(*created->second, "fresher.txt", false, cloudapi::vfs::provider::NameTaken::MustBeFree)));
    EXPECT_EQ(created->second->get_name(), "fresher.txt");
    EXPECT_EQ(fake->calls().size(), calls);
    fh_table().remove(created->first);
}

TEST_F(Rename, AnAccountFolderIsRenamedInTheRegistry) {
    // No saver is installed yet, so the registry cannot be saved. The rename then fails as a whole
    // and the folder keeps its old name.
    auto unsaved = run(rename_api(*acc, "acc2", false, cloudapi::vfs::provider::NameTaken::MustBeFree));
    ASSERT_FALSE(unsaved);
    EXPECT_EQ(unsaved.error(), CoreError(ErrorKind::GeneralFailure,
                                         "save_cloudapi_data_to_local error password is none"));
    EXPECT_EQ(acc->get_name(), "acc");

    std::vector<bool> saves;
    // The saver holds a reference to the local vector, so it must be taken out again before this
    // test returns.
    set_registry_saver([&](bool mark) -> Task<VoidResult> {
        saves.push_back(mark);
        co_return VoidResult{};
    });
    const auto calls = fake->calls().size();
    ASSERT_TRUE(run(rename_api(*acc, "acc2", false, cloudapi::vfs::provider::NameTaken::MustBeFree)));
    EXPECT_EQ(acc->get_name(), "acc2");
    // The registry keeps the folder as a path with a leading slash, while the entry holds the bare
    // name.
    EXPECT_EQ(cloud_api_registry().find("FakeCloud", "fake-user")->dir_name->get(), "/acc2");
    EXPECT_EQ(saves, std::vector<bool>{true});
    // An account folder exists only in the registry and the tree, so renaming it asks nothing of
    // the account's storage.
    EXPECT_EQ(fake->calls().size(), calls);
    // The name is put back while the saver is still installed, since without one this rename would
    // fail like the first. The save it triggers comes after the check of saves above.
    ASSERT_TRUE(run(rename_api(*acc, "acc", false, cloudapi::vfs::provider::NameTaken::MustBeFree)));
    set_registry_saver({});
}

// Adds a folder "e" to move into and a recorder of change events, for tests that go through
// rename_by_path.
class MoveOrRename : public Rename {
protected:
    void SetUp() override {
        Rename::SetUp();
        e_id = fake->add_folder(fake->root_id(), "e");
        ASSERT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc", true, false, false)));
        recorder.emplace();
    }
    void TearDown() override {
        // Released before the base fixture is taken down, the reverse of the order in SetUp.
        recorder.reset();
        Rename::TearDown();
    }

    // The result holds the path the file ends up at, which can be written differently from the one
    // asked for: "/acc//here.txt/" comes back as "/acc/here.txt".
    Result<std::string> move(const std::string& from, const std::string& to) {
        return run(rename_by_path(*get_file_system(), process, from, to, false));
    }

    // Whether the listener received the event; events arrive from a
    // detached task, so this waits a while for it instead of for ever.
    bool saw(const ChangeEvent& event) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto arrived = [&] {
            const auto events = (*recorder)->events();
            return std::find(events.begin(), events.end(), event) != events.end();
        };
        while (!arrived()) {
            if (std::chrono::steady_clock::now() > deadline) {
                // On a timeout the events that did arrive are reported, so a failure shows whether
                // the event was missing or merely different.
                for (const auto& seen : (*recorder)->events()) ADD_FAILURE() << "saw " << debug_text(seen);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::string e_id;
    std::optional<testing::ScopedChangeRecorder> recorder;
};

TEST_F(MoveOrRename, ARenameInItsFolderMovesTheBookkeepingToTheNewPath) {
    const EntryPtr file = cloud_file(fake->root_id(), "/acc", "a.txt");
    // The path index and the upload queue are filled by hand, so that the move has an entry in
    // both to carry over to the new path.
    index_entry_path(path_index(), "/acc/a.txt", file);
    testing::queue_upload("/acc/a.txt", file);
    // The escape takes exactly four hex digits, so the name is "b", the fullwidth colon U+FF1A,
    // then "c.txt". The colon must come through the move unchanged.
    auto moved = move("/acc/a.txt", "/acc/b\uff1ac.txt");
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(*moved, "/acc/b\uff1ac.txt");
    EXPECT_EQ(path_index().find(VPath("/acc/b\uff1ac.txt")), file);
    EXPECT_FALSE(path_index().find(VPath("/acc/a.txt")));
    EXPECT_TRUE(transfer_queue().find("/acc/b\uff1ac.txt"));
    // The same entry object is expected, not an equal one: code holding the pointer keeps working
    // after the rename.
    EXPECT_EQ(find("/acc/b\uff1ac.txt"), file);
    EXPECT_TRUE(saw({ChangeKind::Renamed, "/acc/a.txt", "/acc/b\uff1ac.txt", false}));
    transfer_queue().remove_transfer_task(file->get_id());
}

TEST_F(MoveOrRename, AMoveWithinTheAccountGoesThroughItsStorage) {
    const EntryPtr file = cloud_file(fake->root_id(), "/acc", "m.txt");
    // Folder and name change in one move, so both are checked at the storage.
    auto moved = move("/acc/m.txt", "/acc/e/n.txt");
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(*moved, "/acc/e/n.txt");
    EXPECT_EQ(fake->item(file->get_id())->parent_id, e_id);
    EXPECT_EQ(fake->item(file->get_id())->name, "n.txt");

    // The target's folder must exist. The move fails while looking it up, and the file stays in
    // "e".
    auto nowhere = move("/acc/e/n.txt", "/acc/missing/n.txt");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().message(),
              "get_subfiles of \"/acc/missing\" error: not found \"missing\" under \"/acc\"");
    EXPECT_EQ(fake->item(file->get_id())->parent_id, e_id);
}

TEST_F(MoveOrRename, ATargetInTheWayIsClearedUnlessItIsAFolderWithContent) {
    const EntryPtr file = cloud_file(fake->root_id(), "/acc", "src.txt");
    const EntryPtr target = cloud_file(fake->root_id(), "/acc", "dst.txt");
    // Kept from before the move, since afterwards the storage is asked by this id whether the
    // replaced object is gone.
    const std::string target_id = target->get_id();
    ASSERT_TRUE(move("/acc/src.txt", "/acc/dst.txt"));
    EXPECT_FALSE(fake->item(target_id));
    EXPECT_EQ(fake->item(file->get_id())->name, "dst.txt");

    cloud_file(e_id, "/acc/e", "inside.txt");
    // The target path is the full new name, not a folder to move into, so "e" itself is in the
    // way, and its content protects it.
    auto full = move("/acc/dst.txt", "/acc/e");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(),
              CoreError(ErrorKind::DirectoryNotEmpty, "rename error: \"e\" already exists in \"/acc\""));
    // An empty folder gives way even to a regular file, which then takes its name.
    const std::string empty_id = fake->add_folder(fake->root_id(), "empty");
    ASSERT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc", true, false, false)));
    ASSERT_TRUE(move("/acc/dst.txt", "/acc/empty"));
    EXPECT_FALSE(fake->item(empty_id));
    EXPECT_EQ(fake->item(file->get_id())->name, "empty");
}

TEST_F(MoveOrRename, RefusalsAndPathsThatGoNowhere) {
    cloud_file(fake->root_id(), "/acc", "locked.tvcrypto");
    auto locked = move("/acc/locked.tvcrypto", "/acc/open");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), CoreError(ErrorKind::PermissionDenied,
                                        "rename locked.tvcrypto failed, file is encrypted but not unlocked"));

    // A folder cannot go below itself; nothing at the target is touched.
    cloud_file(e_id, "/acc/e", "kept.txt");
    // Taken once kept.txt is listed. An equal count afterwards means the move was refused before
    // anything was asked of the storage.
    const auto before_inside = fake->calls().size();
    auto inside = move("/acc/e", "/acc/e/kept.txt");
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(fake->calls().size(), before_inside);
    EXPECT_TRUE(find("/acc/e/kept.txt"));

    cloud_file(fake->root_id(), "/acc", "here.txt");
    const auto calls = fake->calls().size();
    // The doubled and the trailing slash are ignored when paths are compared, so source and target
    // are the same and the move succeeds without a storage call.
    auto same = move("/acc/here.txt", "/acc//here.txt/");
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, "/acc/here.txt");
    EXPECT_EQ(fake->calls().size(), calls);

    // This entry is built directly and known only to the upload queue; neither the storage nor the
    // tree has it.
    const EntryPtr pending = std::make_shared<Entry>(
        Entry::make(EntryAttr::make("p", "pending.txt", FileType::RegularFile), *fake));
    testing::queue_upload("/acc/pending.txt", pending);
    auto missing = move("/acc/pending.txt", "/acc/later.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    // The queued upload follows to the new path although the move itself reports NotFound.
    EXPECT_TRUE(transfer_queue().find("/acc/later.txt"));
    transfer_queue().remove_transfer_task("p");
}

TEST_F(MoveOrRename, AMoveToAnotherAccountIsHandedToAFolderCopyTask) {
    FakeProvider::Options options;
    // A different user makes this a second account beside the fixture's own, so the move has to
    // cross from one storage to another.
    options.api_user = "other-user";
    const auto other = std::make_shared<FakeProvider>(options);
    testing::ScopedRegistration registered(other, "/other");
    ASSERT_TRUE(run(create_dir_with_api("/other", other)));
    cloud_file(fake->root_id(), "/acc", "far.txt");
    auto moved = move("/acc/far.txt", "/other/far.txt");
    ASSERT_TRUE(moved) << moved.error().display();
    // The copy runs in the background and removes the source only once it
    // has landed.
    const auto task = system_tasks().get("/acc/far.txt:/other");
    ASSERT_TRUE(task);
    // This flag is what makes the copy a move.
    EXPECT_TRUE((*task)->delete_source);
    // The task is dropped before the folder of the account it copies to is removed.
    system_tasks().clear();
    run(remove_api_entry("/", "other"));
}

}  // namespace
}  // namespace cloudapi
