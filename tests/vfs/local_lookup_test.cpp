// Looking a path up in a local folder gives what the folder's listing
// shows, names mapped and twins numbered alike, and sees the disk as it is
// at that moment.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vfs/fs_listing.hpp"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {
namespace {

class LocalLookup : public VfsTest {
protected:
    std::vector<EntryPtr> listed(const std::string& path) {
        auto children = run(get_subfiles(*fs, std::nullopt, path, true, false, false));
        EXPECT_TRUE(children) << path << ": " << (children ? "" : children.error().display());
        return children ? *children : std::vector<EntryPtr>{};
    }

    void expect_missing(const std::string& path, ErrorKind kind, const std::string& message) {
        auto found = run(find_by_path_default(*fs, path));
        ASSERT_FALSE(found) << path;
        EXPECT_EQ(found.error().kind(), kind) << path;
        EXPECT_EQ(found.error().message(), message) << path;
    }
};

TEST_F(LocalLookup, EveryListedNameLeadsToTheEntryItsListingShows) {
    // Twins ("a", "a." and "a " are all shown as "a"), reserved characters,
    // a name that maps to nothing, an encrypted name without a password.
    const std::vector<std::string> names{"a", "a.", "a ", "q?x", "...", "plain.txt", "x.tvcrypto", "dir"};
    for (const auto& name : names) {
        if (name == "dir") {
            std::filesystem::create_directories(local_root / "dir" / "a.");
            write_file(local_root / "dir" / "a", "inner");
        } else {
            write_file(local_root / name, name);
        }
    }
    for (const std::string folder : {"/local", "/local/dir"}) {
        const auto children = listed(folder);
        ASSERT_FALSE(children.empty()) << folder;
        for (const auto& child : children) {
            const std::string path = folder + "/" + child->get_name();
            const EntryPtr found = find(path);
            ASSERT_NE(found, nullptr) << path;
            EXPECT_EQ(found->get_id(), child->get_id()) << path;
            EXPECT_EQ(found->get_name(), child->get_name()) << path;
            EXPECT_EQ(found->get_path(), path);
            EXPECT_EQ(found->is_dir(), child->is_dir()) << path;
            EXPECT_EQ(found->get_size(), child->get_size()) << path;
        }
    }
}

TEST_F(LocalLookup, MissesNameWhereTheWalkStopped) {
    write_file(local_root / "file.txt", "x");
    std::filesystem::create_directories(local_root / "dir");
    struct Case {
        std::string path;
        ErrorKind kind;
        std::string message;
    };
    const std::vector<Case> cases{
        {"/local/none", ErrorKind::NotFound, "find by path: \"/local/none\" not found under \"/local\""},
        {"/local/dir/none", ErrorKind::NotFound,
         "find by path: \"/local/dir/none\" not found under \"/local/dir\""},
        {"/local/none/inner", ErrorKind::NotFound, "get_subfiles error: none is not found in \"/local\""},
        {"/local/file.txt/inner", ErrorKind::NotADirectory, "\"/local/file.txt\" is not a directory"},
    };
    for (const auto& c : cases) expect_missing(c.path, c.kind, c.message);
}

TEST_F(LocalLookup, ChangesOnTheDiskAreSeenByTheNextLookUp) {
    std::filesystem::create_directories(local_root / "dir");
    expect_missing("/local/dir/new.txt", ErrorKind::NotFound,
                   "find by path: \"/local/dir/new.txt\" not found under \"/local/dir\"");
    write_file(local_root / "dir" / "new.txt", "12345");
    EntryPtr found = find("/local/dir/new.txt");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->get_size(), 5u);
    write_file(local_root / "dir" / "new.txt", "1234567");
    found = find("/local/dir/new.txt");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->get_size(), 7u);
    std::filesystem::rename(local_root / "dir" / "new.txt", local_root / "dir" / "moved.txt");
    expect_missing("/local/dir/new.txt", ErrorKind::NotFound,
                   "find by path: \"/local/dir/new.txt\" not found under \"/local/dir\"");
    EXPECT_EQ(find("/local/dir/moved.txt")->get_size(), 7u);
}

}  // namespace
}  // namespace cloudapi::testing
