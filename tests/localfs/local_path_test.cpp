// Names and ids become local paths only inside the account's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "vfs/local_disk/local_ops.hpp"
#include "vfs/local_disk/local_path.hpp"

namespace fs = std::filesystem;
using cloudapi::kit::ErrorKind;
using cloudapi::vfs::local_disk::LocalPath;

namespace {

// One root and id pair; parts are the components below the root, in order.
struct IdCase {
    std::string root;
    std::string id;
    // Empty when refused.
    std::vector<std::string> parts;
    bool accepted;
};

// The root must be absolute, and the id must continue it at a component boundary: /data/acctx/a
// shares the text of /data/acct but is refused. Components that are empty, "." or ".." are refused
// rather than resolved, and so is a NUL byte. The explicit length 14 keeps the text after the NUL
// in the string. A backslash is an ordinary character.
TEST(LocalPathIds, OnlyCleanPathsUnderTheRootAreAccepted) {
    const std::vector<IdCase> cases = {
        {"/data/acct", "/data/acct", {}, true},
        {"/data/acct", "/data/acct/a", {"a"}, true},
        {"/data/acct", "/data/acct/a/b c/d.txt", {"a", "b c", "d.txt"}, true},
        {"/data/acct/", "/data/acct/", {}, true},
        {"/data/acct/", "/data/acct/x", {"x"}, true},
        {"/data/acct", "/data/acct/a\\b", {"a\\b"}, true},
        {"/", "/", {}, true},
        {"/", "/tmp/x", {"tmp", "x"}, true},
        {"/data/acct", "/data/acct/../secret", {}, false},
        {"/data/acct", "/data/acct/a/../../secret", {}, false},
        {"/data/acct", "/data/acct/./a", {}, false},
        {"/data/acct", "/data/acct//a", {}, false},
        {"/data/acct", "/data/acct/a/", {}, false},
        {"/data/acct", "/data/acctx/a", {}, false},
        {"/data/acct", "/data", {}, false},
        {"/data/acct", "/etc/passwd", {}, false},
        {"/data/acct", "data/acct/a", {}, false},
        {"/data/acct", std::string("/data/acct/a\0b", 14), {}, false},
        {"/", "//etc", {}, false},
        {"relative", "relative/a", {}, false},
        {"", "", {}, false},
    };
    for (const auto& c : cases) {
        auto path = LocalPath::from_id(c.root, c.id);
        // Has to stop the test on a mismatch, because the branches below read either the value or
        // the error.
        ASSERT_EQ(path.has_value(), c.accepted) << c.root << " | " << c.id;
        if (path) {
            EXPECT_EQ(path->parts(), c.parts) << c.id;
            // An accepted id comes back unchanged, so it can serve as a stable key for the path.
            EXPECT_EQ(path->id(), c.id);
        } else {
            EXPECT_EQ(path.error().kind(), ErrorKind::InvalidInput) << c.id;
        }
    }
}

// Only the slash separates components here; a backslash stays in the name, so a\..\..\x is one
// oddly named file and not a way up. "." and ".." are refused only as whole components, which is
// why "..x" passes. a/../x is refused although it would resolve inside the folder, as nothing is
// normalised.
TEST(LocalPathNames, NamesSplitOnBothSeparatorsAndRefuseEscapes) {
    struct NameCase {
        std::string name;
        std::vector<std::string> parts;
        bool accepted;
    };
    const std::vector<NameCase> cases = {
        {"a.txt", {"a.txt"}, true},
        {"a\\b", {"a\\b"}, true},
        {"a/b/c", {"a", "b", "c"}, true},
        {"..x", {"..x"}, true},
        {"名前 ≠ ? < > & +", {"名前 ≠ ? < > & +"}, true},
        {"..", {}, false},
        {".", {}, false},
        {"", {}, false},
        {"../x", {}, false},
        {"a\\..\\..\\x", {"a\\..\\..\\x"}, true},
        {"a/../x", {}, false},
        {"/etc/passwd", {}, false},
        {"\\etc", {"\\etc"}, true},
        {"a//b", {}, false},
        {"a/", {}, false},
        {std::string("a\0b", 3), {}, false},
    };
    LocalPath root("/data/acct");
    for (const auto& c : cases) {
        auto path = root.join_name(c.name);
        ASSERT_EQ(path.has_value(), c.accepted) << c.name;
        if (path) {
            EXPECT_EQ(path->parts(), c.parts);
        } else {
            EXPECT_EQ(path.error().kind(), ErrorKind::InvalidInput);
        }
    }
}

TEST(LocalPathNames, IdsJoinLikeTheFileSystem) {
    // A root that already ends in a slash gets no second one before the first component.
    EXPECT_EQ(LocalPath("/").join_name("tmp/x")->id(), "/tmp/x");
    EXPECT_EQ(LocalPath("/d/acct/").join_name("x")->id(), "/d/acct/x");
    EXPECT_EQ(LocalPath("/d/acct").join_name("a/b")->id(), "/d/acct/a/b");
    EXPECT_EQ(LocalPath("/d/acct").join_name("a\\b")->id(), "/d/acct/a\\b");
    // Without components the id is the root text as given, with or without its trailing slash.
    EXPECT_EQ(LocalPath("/d/acct").id(), "/d/acct");
    EXPECT_EQ(LocalPath("/d/acct/").id(), "/d/acct/");
    // A name that is not UTF-8 keeps its bytes on disk; its id text shows U+FFFD.
    auto odd = LocalPath("/d").child(std::string("a\xff", 2));
    EXPECT_EQ(odd.native(), std::string("/d/a\xff", 5));
    EXPECT_EQ(odd.id(), "/d/a\xEF\xBF\xBD");
}

// Symbolic links are followed only while they stay inside the folder.
class LocalPathOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time out of each
        // other's folders.
        base_ = fs::temp_directory_path() /
                ("tavrin-localpath-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so an earlier run that was cut short may have left this folder
        // behind.
        fs::remove_all(base_);
        fs::create_directories(base_ / "acct" / "inner");
        fs::create_directories(base_ / "outside");
        std::ofstream(base_ / "outside" / "secret") << "secret";
        std::ofstream(base_ / "acct" / "inner" / "f") << "inside";
        fs::create_directory_symlink(base_ / "outside", base_ / "acct" / "to_outside");
        fs::create_symlink(base_ / "outside" / "secret", base_ / "acct" / "secret_link");
        // A relative target is resolved from the folder that holds the link, so this one leaves
        // acct for its sibling outside.
        fs::create_symlink("../outside/secret", base_ / "acct" / "relative_link");
        fs::create_directory_symlink("inner", base_ / "acct" / "to_inner");
        // The target lies inside the folder, but the link spells it as an absolute path; the tests
        // below expect it to be refused all the same.
        fs::create_symlink(base_ / "acct" / "inner" / "f", base_ / "acct" / "absolute_inside");
        root_ = (base_ / "acct").string();
    }
    // remove_all deletes symbolic links without following them.
    void TearDown() override { fs::remove_all(base_); }

    // The name must be one that join_name accepts, since the result is dereferenced without a
    // check.
    LocalPath at(const std::string& name) const { return *LocalPath(root_).join_name(name); }

    fs::path base_;
    std::string root_;
};

// Covers a linked folder in the middle of a path, a linked file at its end, a relative target and
// an absolute one. The absolute link is refused even though its target is inside.
TEST_F(LocalPathOnDisk, LinksLeavingTheFolderAreRefused) {
    for (const char* name : {"to_outside/secret", "secret_link", "relative_link",
                             "absolute_inside"}) {
        auto fd = at(name).open(O_RDONLY);
        ASSERT_FALSE(fd) << name;
        EXPECT_EQ(fd.error().kind(), ErrorKind::PermissionDenied) << name;
    }
    // With O_CREAT an escape would leave a new file outside, so the disk is checked as well as the
    // result.
    auto created = at("to_outside/new").open(O_RDWR | O_CREAT, 0666);
    ASSERT_FALSE(created);
    EXPECT_FALSE(fs::exists(base_ / "outside" / "new"));
    auto made = cloudapi::vfs::local_disk::make_local_dirs(at("to_outside/sub"));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), ErrorKind::PermissionDenied);
    EXPECT_FALSE(fs::exists(base_ / "outside" / "sub"));
}

TEST_F(LocalPathOnDisk, LinksInsideTheFolderAreFollowed) {
    auto fd = at("to_inner/f").open(O_RDONLY);
    ASSERT_TRUE(fd) << fd.error().display();
    char buf[16] = {};
    // "inside" is 6 bytes long, and the zero-filled buffer of 16 keeps the text terminated for the
    // string comparison.
    EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "inside");
}

TEST_F(LocalPathOnDisk, ChangesActOnTheLinkNotItsTarget) {
    ASSERT_TRUE(cloudapi::vfs::local_disk::remove_local_path(at("to_outside")));
    // symlink_status looks at the link itself. A plain exists() follows it, and would also report
    // false for a link left behind without its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "acct" / "to_outside")));
    EXPECT_TRUE(fs::exists(base_ / "outside" / "secret"));

    ASSERT_TRUE(cloudapi::vfs::local_disk::rename_local_path(at("secret_link"), at("renamed")));
    EXPECT_TRUE(fs::is_symlink(base_ / "acct" / "renamed"));
    EXPECT_TRUE(fs::exists(base_ / "outside" / "secret"));
}

// A path without components is refused as InvalidInput, not as PermissionDenied like an escaping
// link.
TEST_F(LocalPathOnDisk, TheRootItselfCannotBeRemovedOrRenamed) {
    LocalPath root(root_);
    EXPECT_EQ(cloudapi::vfs::local_disk::remove_local_path(root).error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(cloudapi::vfs::local_disk::rename_local_path(root, at("x")).error().kind(),
              ErrorKind::InvalidInput);
    EXPECT_TRUE(fs::exists(base_ / "acct"));
}

TEST_F(LocalPathOnDisk, CopyingNeverReadsThroughAnEscapingLink) {
    auto copied = cloudapi::vfs::local_disk::copy_local_path(at("secret_link"), at("inner/copy"));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind(), ErrorKind::PermissionDenied);
    // A refused source must not leave an empty destination behind.
    EXPECT_FALSE(fs::exists(base_ / "acct" / "inner" / "copy"));
}

}  // namespace
