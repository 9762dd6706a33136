// A listing that a local change invented for a folder never listed holds
// only what was added: the folder's other children are still found and
// listed, from the storage, for a cloud account and for a local folder.
#include <gtest/gtest.h>

#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::VPath;
using cloudapi::vfs::find_by_path_default;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;

namespace {

class PartialListing : public VfsTest {
protected:
    void SetUp() override {
        VfsTest::SetUp();
        a_id = fake->add_folder(fake->root_id(), "a");
        fake->add_file(a_id, "one.txt", "1");
        fake->add_file(a_id, "two.txt", "2");
        write_file(local_root / "sub" / "one.txt", "1");
        write_file(local_root / "sub" / "two.txt", "2");
    }

    std::string a_id;
};

TEST_F(PartialListing, SiblingsOfAnAddedEntryAreFoundAndListedForEveryStorage) {
    for (const std::string folder : {"/fake/a", "/local/sub"}) {
        SCOPED_TRACE(folder);
        EntryPtr parent = find(folder);
        ASSERT_TRUE(parent);
        auto entry = std::make_shared<Entry>(Entry::make(
            EntryAttr::make(folder + "-added", "added", FileType::Directory, 1, 1, 1), *parent->get_api()));
        entry->set_parent(*parent);
        // The folder itself was found, its own listing never made.
        fs->dir_cache.remove_cached_listings_under(VPath(folder));
        run(fs->dir_cache.add_item(VPath(folder), entry, true));

        // The entry put there is found where it was put, without a fetch.
        const auto added = run(find_by_path_default(*fs, folder + "/added"));
        ASSERT_TRUE(added) << added.error().display();
        EXPECT_EQ(*added, entry);
        for (const char* name : {"one.txt", "two.txt"}) {
            const auto found = run(find_by_path_default(*fs, folder + "/" + name));
            EXPECT_TRUE(found) << name << ": " << (found ? "" : found.error().display());
        }
        const auto listed = names_in(folder, false);
        EXPECT_NE(std::find(listed.begin(), listed.end(), "one.txt"), listed.end());
        EXPECT_NE(std::find(listed.begin(), listed.end(), "two.txt"), listed.end());
        const auto missing = run(find_by_path_default(*fs, folder + "/none.txt"));
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    }
}

}  // namespace
}  // namespace cloudapi::testing
