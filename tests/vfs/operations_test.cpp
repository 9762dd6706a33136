/*
 * Runs the create, delete, rename, move and copy operations against a fake cloud account at /fake
 * and a local folder at /local. A test seeds the account through `fake`, often looks a path up so
 * that the tree knows it, runs the operation to its end, and then compares the result, the
 * recorded change events and the requests that reached the account. The request counts tell an
 * operation refused early from one that got as far as the storage. Task list and transfer queue
 * come from global accessors, so the test that fills them must empty them again.
 */
#include <gtest/gtest.h>

#include "vfs/fs/copy.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/fs/delete.hpp"
#include "vfs/fs/move_entries.hpp"
#include "vfs/fs/rename.hpp"
#include "jobs/system_tasks.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::jobs::system_tasks;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::VPath;
using cloudapi::kit::VoidResult;
using cloudapi::transfers::queue::transfer_queue;
using cloudapi::vfs::ChangeEvent;
using cloudapi::vfs::ChangeKind;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FlagCell;
using cloudapi::vfs::fs::ConflictPolicy;
using cloudapi::vfs::fs::ProcessInfo;
using cloudapi::vfs::fs::copy_entries;
using cloudapi::vfs::fs::create_dir;
using cloudapi::vfs::fs::create_dir_with_api;
using cloudapi::vfs::fs::delete_entries;
using cloudapi::vfs::fs::delete_entry;
using cloudapi::vfs::fs::move_entries;
using cloudapi::vfs::fs::new_process_info;
using cloudapi::vfs::fs::remove_api_entry;
using cloudapi::vfs::fs::remove_path;
using cloudapi::vfs::fs::rename_by_path;
using cloudapi::vfs::fs::rename_path;

namespace {

// Adds to the VFS fixture one caller identity for the operations and a shorter listing call; the
// batch move tests build on it.
class Operations : public VfsTest {
protected:
    // The names of the fake account's items below the folder with that id.
    std::vector<std::string> fake_names(const std::string& folder_path) {
        return names_in(folder_path, true);
    }

    // Carries the id of the test process itself, with this text as its label, so the operations
    // see the test as their caller.
    const ProcessInfo api = new_process_info("GRPC Client");
};

// Level x exists beforehand, so /fake/x/y/z lacks two levels and exactly two create_folder
// requests are expected, first for y and then for z.
TEST_F(Operations, CreateDirMakesEachMissingLevelTopDownAndAnnouncesIt) {
    fake->add_folder(fake->root_id(), "x");
    auto made = run(create_dir(*fs, api, "/fake/x/y/z", true));
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ((*made)->get_path(), "/fake/x/y/z");
    EXPECT_EQ(fake_calls("create_folder"), 2u);
    EXPECT_TRUE(saw(ChangeEvent::created("/fake/x/y/z", true)));
    // The recorder may hold other events too, so folder creations are picked out first. Comparing
    // the whole vector then checks order and number at once: y is announced before its child z,
    // and the existing x is not announced.
    std::vector<ChangeEvent> creations;
    for (const auto& event : (*recorder)->events()) {
        if (event.kind == ChangeKind::Created && event.is_dir) creations.push_back(event);
    }
    EXPECT_EQ(creations, (std::vector<ChangeEvent>{ChangeEvent::created("/fake/x/y", true),
                                                   ChangeEvent::created("/fake/x/y/z", true)}));

    // Asking again for a folder that exists is no error: the same entry object comes back and the
    // request count stays at 2.
    auto again = run(create_dir(*fs, api, "/fake/x/y/z", true));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *made);
    EXPECT_EQ(fake_calls("create_folder"), 2u);

    // The file is put straight into the account, not through an operation that would update the
    // tree; listing /fake lets the tree learn of it before its path is used.
    fake->add_file(fake->root_id(), "file");
    names_in("/fake");
    auto on_file = run(create_dir(*fs, api, "/fake/file", true));
    ASSERT_FALSE(on_file);
    EXPECT_EQ(on_file.error().kind(), ErrorKind::IsARegularFile);
    // Compared letter for letter, so a change to the message's wording has to be made here as
    // well.
    EXPECT_EQ(on_file.error().message(),
              "create dir \"/fake/file\", it exitsts and is a regular file");
    // A file in the middle of the path gives another error kind than a file at its end:
    // NotADirectory here, IsARegularFile above.
    auto through_file = run(create_dir(*fs, api, "/fake/file/below", true));
    ASSERT_FALSE(through_file);
    EXPECT_EQ(through_file.error().kind(), ErrorKind::NotADirectory);
    // The root counts as a folder that exists already, so its own entry is returned although it
    // has no parent to be created in.
    EXPECT_EQ(run(create_dir(*fs, api, "/", true)).value(), fs->root);
}

// A level of a new path that the storage would hold as another name is
// refused before anything is made; a name it holds as written is made and
// found under that name only.
TEST_F(Operations, CreateDirRefusesALevelTheStorageWouldHoldAsAnother) {
    // Taken before the loop, so that the later comparison measures the refused calls alone.
    const std::size_t calls = fake_calls("create_folder");
    // In the last two paths the offending level has a plain x below it, so a check of the final
    // name alone would let them through.
    const std::vector<std::string> paths{"/fake/a:b/c?.", "/fake/" + std::string(100, ':') + "/x", "/fake/ /x"};
    for (const std::string& path : paths) {
        auto refused = run(create_dir(*fs, api, path, true));
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().kind(), ErrorKind::Io) << path;
    }
    EXPECT_EQ(fake_calls("create_folder"), calls) << "nothing is made";
    // These are the fullwidth colon and question mark, characters distinct from ':' and '?'. Being
    // held as written, they pass the check that refused the ASCII forms above.
    auto made = run(create_dir(*fs, api, "/fake/a\uFF1Ab/c\uFF1F", true));
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(fake_names("/fake"), (std::vector<std::string>{"a\uFF1Ab"}));
    EXPECT_EQ(find("/fake/a\uFF1Ab/c\uFF1F"), *made);
    EXPECT_FALSE(run(find_by_path_default(*fs, "/fake/a:b/c?"))) << "another storage opens only the name it holds";
}

// An account's folder keeps the name it was added under: its files are
// found below it, and its listing is answered from the cache.
TEST_F(Operations, AnAccountFolderNamedWithAReservedCharacterIsListedOnce) {
    FakeProvider::Options options;
    options.api_user = "colon-user";
    auto other = std::make_shared<FakeProvider>(options);
    ScopedRegistration registered(other, "/acc:ount");
    ASSERT_TRUE(run(create_dir_with_api(*fs, "/acc:ount", other)));
    // The account holds the item as "x:y", but the tree shows it with a fullwidth colon. The ':'
    // in the account folder's own name is not translated, so one path mixes both forms.
    other->add_folder(other->root_id(), "x:y");
    ASSERT_TRUE(find("/acc:ount/x\uFF1Ay"));
    // Counts listing requests afresh from the call log at each use. The space at the end of the
    // prefix closes the method name, so a longer name that begins alike is not counted.
    const auto listed = [&] {
        const auto calls = other->calls();
        return std::count_if(calls.begin(), calls.end(),
                             [](const std::string& call) { return call.starts_with("get_subfiles "); });
    };
    // The first lookup may have to fetch the listing, so the baseline is taken after it and only
    // the second lookup is measured.
    const auto after_first = listed();
    EXPECT_TRUE(find("/acc:ount/x\uFF1Ay"));
    EXPECT_EQ(listed(), after_first) << "the account's folder is not fetched again";
    // Detaches the account while `registered` is still in scope; its destructor runs after this
    // line.
    run(remove_api_entry(*fs, "/", "acc:ount"));
}

TEST_F(Operations, DeletingUpdatesTheListingAndAnnouncesIt) {
    fake->add_file(fake->root_id(), "gone.txt", "x");
    ASSERT_TRUE(find("/fake/gone.txt"));
    ASSERT_TRUE(run(remove_path(*fs, api, "/fake/gone.txt", true, false, false)));
    EXPECT_TRUE(saw(ChangeEvent::deleted("/fake/gone.txt", false)));
    EXPECT_TRUE(names_in("/fake", false).empty());
    // Deleting a single path that is gone reports NotFound, whereas the batch delete below passes
    // over such a path.
    auto missing = run(remove_path(*fs, api, "/fake/gone.txt", true, true, false));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST_F(Operations, AFailedDeleteKeepsTheModifiedMark) {
    const std::string id = fake->add_file(fake->root_id(), "kept.txt", "x");
    const EntryPtr entry = find("/fake/kept.txt");
    entry->set_shared_flag(FlagCell::Modified, true);
    // The failure is tied to this item's id, so the delete is refused by the account and not by an
    // earlier check. The file still exists there, so the entry must stay listed and keep its mark.
    fake->fail_on("delete", id, CoreError(ErrorKind::PermissionDenied, "read only"));
    auto deleted = run(delete_entry(*fs, api, entry, true, true, false));
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(entry->is_modified());
    EXPECT_EQ(names_in("/fake", false), std::vector<std::string>{"kept.txt"});
}

TEST_F(Operations, BatchDeletesReachEveryAccountAndSkipMissingPaths) {
    const std::string many = fake->add_folder(fake->root_id(), "many");
    std::vector<std::string> paths;
    // Every file costs one delete request, hence the count of 2500 below. The local file and the
    // missing path, which bring the batch to 2502 paths, add nothing to the fake account's count.
    for (int i = 0; i < 2500; ++i) {
        const std::string name = "f" + std::to_string(i);
        fake->add_file(many, name);
        paths.push_back("/fake/many/" + name);
    }
    write_file(local_root / "local.txt", "l");
    ASSERT_EQ(names_in("/fake/many").size(), 2500u);
    paths.push_back("/local/local.txt");
    // Placed last among paths that exist; the batch as a whole must still succeed.
    paths.push_back("/fake/many/not-there");
    ASSERT_TRUE(run(delete_entries(*fs, api, paths, true, false)));
    EXPECT_EQ(fake_calls("delete"), 2500u);
    EXPECT_TRUE(names_in("/fake/many", false).empty());
    EXPECT_FALSE(std::filesystem::exists(local_root / "local.txt"));
}

TEST_F(Operations, RenameReplacesAFileOrEmptyFolderButNotAFullOne) {
    const std::string d = fake->add_folder(fake->root_id(), "d");
    fake->add_file(d, "a.txt", "A");
    fake->add_file(d, "b.txt", "B");
    const std::string full = fake->add_folder(d, "full");
    fake->add_file(full, "inside");
    fake->add_folder(d, "empty");

    // The doubled slash makes the target text differ from the source path, yet both name the same
    // place. The rename succeeds without sending a request.
    ASSERT_TRUE(run(rename_path(*fs, api, find("/fake/d/a.txt"), "/fake/d//a.txt", true)));
    EXPECT_EQ(fake_calls("rename_entry"), 0u);

    // The folder holds "inside", so replacing it would lose a file; the rename is refused and
    // a.txt stays usable for the next step.
    auto blocked = run(rename_by_path(*fs, api, "/fake/d/a.txt", "/fake/d/full", true));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), ErrorKind::DirectoryNotEmpty);
    EXPECT_EQ(blocked.error().message(), "rename error: \"full\" already exists in \"/fake/d\"");

    auto replaced = run(rename_by_path(*fs, api, "/fake/d/a.txt", "/fake/d/b.txt", true));
    ASSERT_TRUE(replaced) << replaced.error().display();
    EXPECT_EQ(*replaced, "/fake/d/b.txt");
    EXPECT_TRUE(saw(ChangeEvent::renamed("/fake/d/a.txt", "/fake/d/b.txt", false)));
    // The content "A" is followed through two renames: a.txt takes the place of b.txt, then b.txt
    // takes the place of the folder "empty". Two names remain, and the item now at "empty" has the
    // content "A", which shows that the file replaced the folder and was not put inside it.
    ASSERT_TRUE(run(rename_by_path(*fs, api, "/fake/d/b.txt", "/fake/d/empty", true)));
    EXPECT_EQ(names_in("/fake/d"), (std::vector<std::string>{"empty", "full"}));
    EXPECT_EQ(fake->item(find("/fake/d/empty")->get_id())->content, "A");
}

TEST_F(Operations, AMoveUnderANameTakenInTheOldFolderDeletesNothing) {
    const std::string s = fake->add_folder(fake->root_id(), "s");
    const std::string t = fake->add_folder(fake->root_id(), "t");
    fake->add_file(s, "x", "X");
    fake->add_file(s, "y", "sibling");
    fake->add_file(t, "y", "target");
    // This changes both the folder and the name, and /fake/s already has a y of its own, so x
    // cannot take that name before it leaves. The clash has to be noticed before the target's y is
    // deleted to make room; otherwise that file would be lost to a move that then fails. Hence the
    // check for zero deletes.
    auto moved = run(rename_by_path(*fs, api, "/fake/s/x", "/fake/t/y", true));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(moved.error().message(), "rename y failed, file name exists");
    EXPECT_EQ(names_in("/fake/t"), std::vector<std::string>{"y"});
    EXPECT_EQ(fake_calls("delete"), 0u);

    // A folder cannot move below itself. The level "deeper" does not exist, yet the answer is
    // InvalidInput and not NotFound.
    auto inside = run(rename_by_path(*fs, api, "/fake/s", "/fake/s/deeper/s", true));
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().kind(), ErrorKind::InvalidInput);

    // The name stays the same, so one move request is enough and no rename is sent. The counts
    // cover the whole test, so they also show that the two refused calls sent neither.
    auto to_t = run(rename_by_path(*fs, api, "/fake/s/x", "/fake/t/x", true));
    ASSERT_TRUE(to_t) << to_t.error().display();
    EXPECT_EQ(fake_calls("move_entry"), 1u);
    EXPECT_EQ(fake_calls("rename_entry"), 0u);
    EXPECT_TRUE(saw(ChangeEvent::renamed("/fake/s/x", "/fake/t/x", false)));
    EXPECT_EQ(names_in("/fake/t"), (std::vector<std::string>{"x", "y"}));
}

TEST_F(Operations, AMoveToAnotherAccountGoesThroughAFolderCopyTask) {
    fake->add_file(fake->root_id(), "over.txt", "x");
    auto moved = run(rename_by_path(*fs, api, "/fake/over.txt", "/local/over.txt", true));
    ASSERT_TRUE(moved) << moved.error().display();
    // The task is found under the source path, a colon and the destination folder, not the full
    // destination path. Success of the rename means that this task was set up; the copying may
    // still be going on, and delete_source is what makes the copy a move.
    const auto task = system_tasks().get("/fake/over.txt:/local");
    ASSERT_TRUE(task);
    EXPECT_TRUE((*task)->delete_source);
    // The walk looks the source up by its path: ended before this test's
    // account goes, it cannot list the next test's account in its place.
    const auto walk = (*task)->walk_handle();
    ASSERT_TRUE(walk);
    // Waits at most 3000 times 10 ms, about 30 seconds. The check after it is an EXPECT, so the
    // cleanup below runs even if the walk is late.
    for (int i = 0; i < 3000 && !walk->is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(walk->is_finished());
    // Both lists outlive the fixture, so leftovers would be visible to later tests.
    system_tasks().clear();
    transfer_queue().remove_tasks(transfer_queue().snapshot());
    auto missing = run(rename_by_path(*fs, api, "/fake/none", "/fake/other", true));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

// Sets up a clash in two steps: /fake/b holds an r.txt like the source, and also r(1).txt, the
// first name a renaming would try. The three contents differ, so a test can tell which file ended
// up where.
class MoveSeveral : public Operations {
protected:
    // The base SetUp has to come first, because the lines after it use `fake`, and an override
    // replaces the base version unless it calls it.
    void SetUp() override {
        Operations::SetUp();
        a = fake->add_folder(fake->root_id(), "a");
        b = fake->add_folder(fake->root_id(), "b");
        fake->add_file(a, "r.txt", "source");
        fake->add_file(b, "r.txt", "old");
        fake->add_file(b, "r(1).txt", "older");
    }
    // Moves the one source into /fake/b. No policy means that the caller made no choice, and then
    // a clash is an error.
    VoidResult move(std::optional<ConflictPolicy> policy) {
        return run(move_entries(*fs, api, {"/fake/a/r.txt"}, "/fake/b", true, false, policy));
    }
    // Holds an id given out by the fake account, used as the parent when adding items; the
    // operations themselves take paths.
    std::string a;
    std::string b;
};

TEST_F(MoveSeveral, WithoutAPolicyAClashChangesNothing) {
    auto moved = move(std::nullopt);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(moved.error().message(),
              "move_entries error: [\"r.txt\"] already exists in \"/fake/b\"");
    EXPECT_EQ(names_in("/fake/a"), std::vector<std::string>{"r.txt"});
}

TEST_F(MoveSeveral, SkipLeavesTheSourceWhereItIs) {
    // A skipped source counts as success, so the result alone does not tell a caller that the file
    // stayed behind.
    ASSERT_TRUE(move(ConflictPolicy::Skip));
    EXPECT_EQ(names_in("/fake/a"), std::vector<std::string>{"r.txt"});
    EXPECT_EQ(fake_calls("move_entry"), 0u);
}

TEST_F(MoveSeveral, ReplaceDeletesTheDestinationsEntryFirst) {
    ASSERT_TRUE(move(ConflictPolicy::Replace));
    EXPECT_TRUE(names_in("/fake/a").empty());
    // Two names remain, so the old r.txt is gone. The order follows the characters: '(' sorts
    // before '.', which puts r(1).txt ahead of r.txt.
    EXPECT_EQ(names_in("/fake/b"), (std::vector<std::string>{"r(1).txt", "r.txt"}));
    EXPECT_EQ(fake->item(find("/fake/b/r.txt")->get_id())->content, "source");
    EXPECT_TRUE(saw(ChangeEvent::renamed("/fake/a/r.txt", "/fake/b/r.txt", false)));
}

TEST_F(MoveSeveral, RenameGivesTheSourceAFreeNameFirst) {
    ASSERT_TRUE(move(ConflictPolicy::Rename));
    // The name r(1).txt is taken in /fake/b, so the source becomes r(2).txt and both older files
    // stay.
    EXPECT_EQ(names_in("/fake/b"), (std::vector<std::string>{"r(1).txt", "r(2).txt", "r.txt"}));
    EXPECT_EQ(fake->item(find("/fake/b/r(2).txt")->get_id())->content, "source");
}

TEST_F(MoveSeveral, RefusalsBeforeAnythingChanges) {
    struct Case {
        std::vector<std::string> sources;
        std::string destination;
        std::optional<ConflictPolicy> policy;
        ErrorKind kind;
        std::string message;
    };
    // In order: sources from two folders, the root, which has no parent to be moved out of, a
    // destination inside the source, and Replace within the source's own folder. In the last case
    // the clashing entry is the source itself, so deleting it first would destroy the file to be
    // moved.
    const std::vector<Case> cases{
        {{"/fake/a/r.txt", "/fake/b/r.txt"},
         "/fake",
         std::nullopt,
         ErrorKind::InvalidData,
         "move_entries error: [\"/fake/a/r.txt\", \"/fake/b/r.txt\"] are not in "
         "the same parent"},
        {{"/"},
         "/fake",
         std::nullopt,
         ErrorKind::NotFound,
         "move_entries error: parent not found for \"/\""},
        {{"/fake/a"},
         "/fake/a/inner",
         std::nullopt,
         ErrorKind::InvalidInput,
         "move_entries error: \"/fake/a/inner\" lies inside \"/fake/a\""},
        {{"/fake/a/r.txt"},
         "/fake/a",
         ConflictPolicy::Replace,
         ErrorKind::InvalidInput,
         "move_entries error: replacing in the sources' own folder \"/fake/a\" "
         "would delete the "
         "sources"},
    };
    for (const auto& c : cases) {
        auto moved = run(move_entries(*fs, api, c.sources, c.destination, true, false, c.policy));
        ASSERT_FALSE(moved) << c.message;
        EXPECT_EQ(moved.error().kind(), c.kind);
        EXPECT_EQ(moved.error().message(), c.message);
    }
    // One look after the loop covers the four cases together: r.txt is still in its folder.
    EXPECT_EQ(names_in("/fake/a"), std::vector<std::string>{"r.txt"});
    // With no sources the call succeeds even though the destination does not exist.
    EXPECT_TRUE(run(move_entries(*fs, api, {}, "/nowhere", true, false, std::nullopt)));
}

TEST_F(MoveSeveral, AMovedFolderCarriesItsPathIndexKeys) {
    const std::string d = fake->add_folder(a, "d");
    fake->add_file(d, "e");
    const EntryPtr e = find("/fake/a/d/e");
    // The keys are inserted by hand for the folder and for the entry below it, so that the move
    // has both to rewrite: /fake/a/d becomes /fake/b/d, and /fake/a/d/e becomes /fake/b/d/e.
    fs->entries_by_path.insert(VPath("/fake/a/d"), find("/fake/a/d"));
    fs->entries_by_path.insert(VPath("/fake/a/d/e"), e);
    ASSERT_TRUE(run(move_entries(*fs, api, {"/fake/a/d"}, "/fake/b", true, false, std::nullopt)));
    EXPECT_TRUE(fs->entries_by_path.find(VPath("/fake/b/d")));
    // The same entry object must be found under the new key. A missing key yields null, which
    // fails the comparison instead of reading an empty optional.
    EXPECT_EQ(fs->entries_by_path.find(VPath("/fake/b/d/e")).value_or(nullptr), e);
    EXPECT_FALSE(fs->entries_by_path.find(VPath("/fake/a/d")));
    EXPECT_EQ(e->get_path(), "/fake/b/d/e");
    EXPECT_TRUE(saw(ChangeEvent::renamed("/fake/a/d", "/fake/b/d", true)));
}

TEST_F(Operations, CopyChecksItsDestinationAndReportsSourcesItCouldNotHandle) {
    fake->add_file(fake->root_id(), "file.txt", "x");
    auto onto_file = run(copy_entries(*fs, api, {"/fake/file.txt"}, "/fake/file.txt", false, true));
    ASSERT_FALSE(onto_file);
    EXPECT_EQ(onto_file.error().kind(), ErrorKind::NotADirectory);
    EXPECT_EQ(onto_file.error().message(),
              "copy_entries error: \"/fake/file.txt\" is not a directory");
    // An empty list of sources is a success, as it is for moves.
    EXPECT_TRUE(run(copy_entries(*fs, api, {}, "/fake", false, true)));
    // Unlike the batch delete, a copy reports a source that does not exist.
    auto missing = run(copy_entries(*fs, api, {"/fake/none"}, "/fake", false, true));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace cloudapi::testing
