// Creating files by path and sub-folders of a folder.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "vfs/entry/create.hpp"
#include "entry_test_support.hpp"
#include "kit/globalvars.hpp"
#include "vfs/fh_table.hpp"
#include "vfs/local_tmp_file.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Result;
using cloudapi::kit::VPath;
using cloudapi::kit::current_process_id;
using cloudapi::kit::main_runtime;
using cloudapi::vfs::fh_table;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::get_subfiles;
using cloudapi::vfs::path_index;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::create_file_entry;
using cloudapi::vfs::entry::create_subdir;
using cloudapi::vfs::fs::ProcessInfo;

namespace {

using testing::EntryTest;
using testing::run;

// Puts a folder "dir" into the fake account before each test and lists /acc, so that the paths the
// tests use start from a listed parent. A failed ASSERT in SetUp makes gtest skip the test body,
// so no test runs on a half-built tree.
class Create : public EntryTest {
protected:
    void SetUp() override {
        EntryTest::SetUp();
        dir_id = fake->add_folder(fake->root_id(), "dir");
        ASSERT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc", true, false, false)));
    }

    std::string dir_id;
    // Files are created on behalf of the test's own process, with no further detail about it.
    const ProcessInfo process{current_process_id(), std::nullopt};
};

// Four ways to reach the new file must agree: the handle table, the path index, the search by path
// and a new listing of the folder. EntryPtr is a shared pointer, so each EXPECT_EQ with file asks
// for the same object, not for an equal copy.
TEST_F(Create, ANewFileIsOpenedUnderANewHandleAndFoundAtItsPath) {
    auto created = run(create_file_entry(process, "/acc/dir/new.txt", 0x102));
    ASSERT_TRUE(created) << created.error().display();
    const auto& [fh, file] = *created;
    auto row = fh_table().find(fh);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->entry, file);
    EXPECT_EQ(file->get_path(), "/acc/dir/new.txt");
    // The id is put together from the folder's id, a backslash and the name.
    EXPECT_EQ(file->get_id(), dir_id + "\\new.txt");
    EXPECT_TRUE(file->is_modified());
    ASSERT_TRUE(file->get_local_entry());
    EXPECT_FALSE(file->get_local_entry()->has_shadow());
    EXPECT_EQ(path_index().find(VPath("/acc/dir/new.txt")), file);
    EXPECT_EQ(find("/acc/dir/new.txt"), file);
    auto fresh = run(get_subfiles(*get_file_system(), std::nullopt, "/acc/dir", true, false, false));
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->size(), 1u);
    EXPECT_EQ((*fresh)[0], file);
    // The handle table is shared by the whole process and TearDown does not empty it, so the test
    // gives its row back itself.
    fh_table().remove(fh);
}

// The storage would hold another name: refused, never stored as that one.
TEST_F(Create, ANameTheStorageWouldHoldAsAnotherIsRefused) {
    // Reading next_fh() itself uses up a number. If it gives 7 here, the second reading must give
    // 8; a handle drawn by the refused creation in between would make it 9.
    const std::uint64_t next = fh_table().next_fh();
    auto refused = run(create_file_entry(process, "/acc/dir/a:b?.txt", 0x102));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Io) << refused.error().display();
    // Listing the folder again shows that the refusal left no entry behind, under either name.
    auto listed = run(get_subfiles(*get_file_system(), std::nullopt, "/acc/dir", true, false, false));
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(fh_table().next_fh(), next + 1) << "no handle was taken";
}

TEST_F(Create, NothingIsCreatedOverAnExistingPathOrBelowAMissingFolder) {
    fake->add_file(dir_id, "taken.txt");
    ASSERT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc/dir", true, false, false)));
    // Both refusals below lie between the two readings of next_fh(), so next + 1 at the end covers
    // them together.
    const std::uint64_t next = fh_table().next_fh();
    auto taken = run(create_file_entry(process, "/acc/dir/taken.txt", 0x102));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), CoreError(ErrorKind::AlreadyExists,
                                       "create file \"/acc/dir/taken.txt\" already exists"));
    auto missing = run(create_file_entry(process, "/acc/missing/new.txt", 0x102));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    // The message names the first part of the path that is missing and the deepest folder that was
    // found, not the whole path asked for.
    EXPECT_EQ(missing.error().message(), "find by path: \"/acc/missing\" not found under \"/acc\"");
    EXPECT_EQ(fh_table().next_fh(), next + 1);
}

TEST_F(Create, ASubFolderIsMadeOnceAndFilesAreNotFolders) {
    const EntryPtr dir = find("/acc/dir");
    fake->add_file(dir_id, "file");
    fake->add_folder(dir_id, "Old");
    ASSERT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc/dir", true, false, false)));

    auto existing = run(create_subdir(*dir, "Old", false));
    ASSERT_TRUE(existing);
    // The second half of the pair tells whether this call made the folder. For a folder already
    // there it is false and the first half is the existing entry.
    EXPECT_FALSE(existing->second);
    EXPECT_EQ(existing->first->get_name(), "Old");

    auto file = run(create_subdir(*dir, "file", false));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), CoreError(ErrorKind::NotADirectory, "file exists but not a directory"));

    std::vector<std::future<Result<std::pair<EntryPtr, bool>>>> makes;
    // "old" differs from the existing "Old" only in case and still counts as a free name. Both
    // calls are started before either is waited for, so they compete to create it.
    for (int i = 0; i < 2; ++i) {
        makes.push_back(boost::asio::co_spawn(main_runtime().executor(),
                                              create_subdir(*dir, "old", false),
                                              boost::asio::use_future));
    }
    int created = 0;
    for (auto& make : makes) {
        auto made = make.get();
        ASSERT_TRUE(made) << made.error().display();
        created += made->second ? 1 : 0;
    }
    EXPECT_EQ(created, 1);
    int folders_named_old = 0;
    // The recorded call carries the parent's id but not the new name, so this counts each folder
    // created below dir in this test. A total of 1 therefore also shows that asking for "Old" sent
    // nothing to the cloud.
    for (const auto& call : fake->calls()) folders_named_old += call == "create_folder " + dir_id;
    EXPECT_EQ(folders_named_old, 1);
}

}  // namespace
}  // namespace cloudapi
