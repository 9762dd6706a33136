/*
 * Checks how paths are resolved and folders listed, and when that costs a request to the storage.
 * Cloud folders are answered from a cache that is filled level by level, and the fake storage's
 * call log shows whether it was asked; local folders are read from the disk again each time. The
 * tests change the storage, the disk or an entry's name behind the cache to tell these cases
 * apart. Naming of account folders and directory handles follow at the end.
 */
#include <gtest/gtest.h>

#include "vfs/fs/dir_handles.hpp"
#include "vfs/fs/file_handles.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::kit::ErrorKind;
using cloudapi::vfs::find_by_path;
using cloudapi::vfs::find_cloud_root_entry;
using cloudapi::vfs::get_parent_path;
using cloudapi::vfs::get_subfiles;
using cloudapi::vfs::fs::ProcessInfo;
using cloudapi::vfs::fs::close_dir;
using cloudapi::vfs::fs::create_dir_with_api;
using cloudapi::vfs::fs::new_process_info;
using cloudapi::vfs::fs::open_dir;
using cloudapi::vfs::fs::read_dir;
using cloudapi::vfs::fs::read_dir_by_fh;
using cloudapi::vfs::fs::remove_api_entry;

namespace {

// Builds /fake/a/b/f.txt in the fake storage. The ids are kept because the storage adds items by
// the id of their parent, not by path.
class Listing : public VfsTest {
protected:
    void SetUp() override {
        VfsTest::SetUp();
        a_id = fake->add_folder(fake->root_id(), "a");
        b_id = fake->add_folder(a_id, "b");
        fake->add_file(b_id, "f.txt", "content");
    }
    std::string a_id;
    std::string b_id;
};

TEST_F(Listing, MissingLevelsAreFetchedOnceEachThenAnsweredFromTheCache) {
    // Calls are counted as a difference from here, so requests made while the fixture was set up
    // do not matter.
    const std::size_t before = fake_calls("get_subfiles");
    EXPECT_EQ(names_in("/fake/a/b", false), std::vector<std::string>{"f.txt"});
    // /fake, /fake/a and /fake/a/b: one fetch per level below the root.
    EXPECT_EQ(fake_calls("get_subfiles") - before, 3u);
    EXPECT_EQ(names_in("/fake/a/b", false), std::vector<std::string>{"f.txt"});
    EXPECT_EQ(fake_calls("get_subfiles") - before, 3u);
    // A refresh of a folder whose parent is cached costs exactly one fetch.
    names_in("/fake/a/b", true);
    // 3 fetches from before plus 1: the refresh asks for the folder itself and takes the levels
    // above it from the cache.
    EXPECT_EQ(fake_calls("get_subfiles") - before, 4u);
}

TEST_F(Listing, ANameMissingFromACachedParentFailsWithoutAskingTheStorage) {
    names_in("/fake/a", true);
    fake->add_folder(a_id, "later");
    // Counts calls of every kind, not only listings. The cached listing of /fake/a predates
    // "later", and its word is final without a refresh: the look-up fails although the storage has
    // the folder.
    const std::size_t before = fake->calls().size();
    auto listed = run(get_subfiles(*fs, std::nullopt, "/fake/a/later", false, false, false));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(listed.error().message(),
              "get_subfiles of \"/fake/a/later\" error: not found \"later\" "
              "under \"/fake/a\"");
    EXPECT_EQ(fake->calls().size(), before);
}

TEST_F(Listing, LookUpsAndTheirFailures) {
    // The root is compared by pointer: both spellings must give the tree's own root entry, not a
    // copy.
    EXPECT_EQ(find("/"), fs->root);
    EXPECT_EQ(find(""), fs->root);
    EXPECT_EQ(find("/fake/a/b/f.txt")->get_name(), "f.txt");
    struct Case {
        std::string path;
        ErrorKind kind;
        std::string message;
    };
    // A path ending in ".." has no file name and fails before any look-up. Names are compared with
    // their case, and the message tells the folder in which the search stopped: /fake for
    // "/fake/A", the root for "/FAKE".
    const std::vector<Case> cases{
        {"/fake/a/..", ErrorKind::NotFound, "file_name not found"},
        {"/fake/A", ErrorKind::NotFound, "find by path: \"/fake/A\" not found under \"/fake\""},
        {"/FAKE", ErrorKind::NotFound, "find by path: \"/FAKE\" not found under \"/\""},
    };
    for (const auto& c : cases) {
        auto found = run(find_by_path(*fs, c.path, true, false));
        ASSERT_FALSE(found) << c.path;
        EXPECT_EQ(found.error().kind(), c.kind) << c.path;
        EXPECT_EQ(found.error().message(), c.message) << c.path;
    }
    auto of_file = run(get_subfiles(*fs, std::nullopt, "/fake/a/b/f.txt", true, false, false));
    ASSERT_FALSE(of_file);
    EXPECT_EQ(of_file.error().kind(), ErrorKind::NotADirectory);
    auto parent = get_parent_path("/");
    ASSERT_FALSE(parent);
    EXPECT_EQ(parent.error().message(), "parent not found for path\"/\"");
    // An empty parent is an answer, not a failure: "a" gives "", while "/" above gives an error.
    EXPECT_EQ(get_parent_path("/a/b").value(), "/a");
    EXPECT_EQ(get_parent_path("a").value(), "");
}

TEST_F(Listing, LocalFoldersAreListedAfreshEveryTime) {
    write_file(local_root / "one.txt", "1");
    EXPECT_EQ(names_in("/local", false), std::vector<std::string>{"one.txt"});
    write_file(local_root / "two.txt", "2");
    // No refresh is asked for, yet the new file shows. A cloud folder would have answered from its
    // cache here.
    EXPECT_EQ(names_in("/local", false), (std::vector<std::string>{"one.txt", "two.txt"}));
}

TEST_F(Listing, AccountFolderNamesForASecondAccountOfTheSameKind) {
    EXPECT_EQ(run(find_cloud_root_entry(fake)), "/FakeCloud");
    FakeProvider::Options options;
    options.api_user = "second";
    auto second = std::make_shared<FakeProvider>(options);
    ScopedRegistration registration(second, "/FakeCloud");
    // From here on /FakeCloud belongs to the first account. The second can no longer have the
    // plain name and gets its user name added, while the first still finds its own folder under
    // the old one.
    ASSERT_TRUE(run(create_dir_with_api(*fs, "/FakeCloud", fake)));
    EXPECT_EQ(run(find_cloud_root_entry(second)), "/FakeCloud(second)");
    EXPECT_EQ(run(find_cloud_root_entry(fake)), "/FakeCloud");
    run(remove_api_entry(*fs, "/", "FakeCloud"));
}

TEST_F(Listing, DirectoryHandlesListAndLeaveNoRowBehind) {
    const std::size_t rows = fs->fh_table.size();
    const ProcessInfo process = new_process_info("GRPC Client");
    auto listed = run(read_dir(*fs, process, "/fake/a", true, false, false));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // Listing by path must give back any handle it takes, also when it fails, as the same check
    // after the refused file shows.
    EXPECT_EQ(fs->fh_table.size(), rows);
    auto of_file = run(read_dir(*fs, process, "/fake/a/b/f.txt", false, false, false));
    ASSERT_FALSE(of_file);
    EXPECT_EQ(of_file.error().message(), "can't open a file as directory: \"/fake/a/b/f.txt\"");
    EXPECT_EQ(fs->fh_table.size(), rows);

    auto fh = run(open_dir(*fs, process, "/fake/a"));
    ASSERT_TRUE(fh);
    // The handle follows its folder to its new name.
    find("/fake/a")->set_name("renamed");
    auto through_handle = run(read_dir_by_fh(*fs, *fh, true, false, false));
    ASSERT_TRUE(through_handle) << through_handle.error().display();
    EXPECT_EQ(through_handle->front()->get_name(), "b");
    // Only the entry's name in the tree was changed, so it is set back by hand.
    find("/fake/renamed")->set_name("a");
    EXPECT_TRUE(close_dir(*fs, *fh));
    auto again = close_dir(*fs, *fh);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "close_dir error, fh " + std::to_string(*fh) + " not found ");
    // A closed handle is refused even though its folder still exists.
    auto gone = run(read_dir_by_fh(*fs, *fh, false, false, false));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "fh not found ");
}

}  // namespace
}  // namespace cloudapi::testing
