// Windows-compatible names, path joins, extensions and lossy UTF-8.
#include <gtest/gtest.h>

#include <cerrno>
#include <variant>

#include "vfs/entry/names.hpp"

namespace cloudapi {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::FacilityError;
using cloudapi::kit::utf8_lossy;
using cloudapi::vfs::entry::join_windows_path;
using cloudapi::vfs::entry::name_extension;
using cloudapi::vfs::entry::new_uuid_text;
using cloudapi::vfs::entry::stored_path_of;
using cloudapi::vfs::entry::to_tree_path;
using cloudapi::vfs::entry::to_windows_compatible_name;

namespace {

TEST(WindowsNames, MappingTable) {
    struct Case {
        std::string name;
        std::string mapped;
    };
    const std::vector<Case> cases = {
        {"plain.txt", "plain.txt"},
        {"a:b?.txt", "a\uFF1Ab\uFF1F.txt"},
        {"/\\:*?\"<>|", "\uFF0F\uFF3C\uFF1A\uFF0A\uFF1F\uFF02\uFF1C\uFF1E\uFF5C"},
        {"line\nfeed\rreturn", "line feed return"},
        {"name. . .", "name"},
        {"trailing dots...", "trailing dots"},
        {" . .", ""},
        {"", ""},
        {"end\n", "end"},
        {"  lead", "  lead"},
        {".hidden", ".hidden"},
        {"中文:名字≠", "中文\uFF1A名字≠"},
        {"a|b", "a\uFF5Cb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_windows_compatible_name(c.name), c.mapped) << c.name;
    }
}

// Every component of a path is looked up and created in the same form, so
// a name is found under the name it was made with.
TEST(WindowsNames, TreePathsMapEveryComponent) {
    struct Case {
        std::string path;
        std::string tree;
    };
    const std::vector<Case> cases = {
        {"/115/plain.txt", "/115/plain.txt"},
        {"/115/a|b", "/115/a\uFF5Cb"},
        {"/a:b/c?/d", "/a\uFF1Ab/c\uFF1F/d"},
        {"x?", "/x\uFF1F"},
        {"/115/dots../trail ", "/115/dots/trail"},
        {"/a/cr\rlf\n", "/a/cr lf"},
        {"/a/...", "/a/[empty]"},
        {"/", "/"},
        {"", "/"},
        {"/a/..", "/a/.."},
        {"/a//b/./c", "/a/b/c"},
        // A full-width twin is already in the tree's form.
        {"/a\uFF1Ab", "/a\uFF1Ab"},
        {"/50% #1/%41", "/50% #1/%41"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_tree_path(c.path), c.tree) << c.path;
    }
}

TEST(WindowsNames, ANewNameLongerThan255BytesOnceStoredIsRefused) {
    const std::string fits(255, 'n');
    ASSERT_TRUE(stored_path_of("/a/" + fits));
    EXPECT_EQ(*stored_path_of("/a/" + fits), "/a/" + fits);
    // 85 colons are 255 bytes of full-width forms; 86 are 258.
    EXPECT_TRUE(stored_path_of("/a/" + std::string(85, ':')));
    const auto refused = stored_path_of("/a/" + std::string(100, ':'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
    const auto* facility = std::get_if<FacilityError>(&refused.error().payload());
    ASSERT_NE(facility, nullptr);
    EXPECT_EQ(facility->code, ENAMETOOLONG);
    // Only the new name counts: a long folder above it was stored already.
    EXPECT_TRUE(stored_path_of("/" + fits + "/" + fits + "/x"));
}

TEST(WindowsNames, PathJoin) {
    EXPECT_EQ(join_windows_path("0", "a.txt"), "0\\a.txt");
    EXPECT_EQ(join_windows_path("/a/", "b"), "/a/b");
    EXPECT_EQ(join_windows_path("a\\", "b"), "a\\b");
    EXPECT_EQ(join_windows_path("", "b"), "b");
    EXPECT_EQ(join_windows_path("/", "b"), "/b");
}

TEST(WindowsNames, Extensions) {
    struct Case {
        std::string name;
        std::optional<std::string> extension;
    };
    const std::vector<Case> cases = {
        {"report.pdf", "pdf"}, {"a.tar.gz", "gz"}, {"noext", std::nullopt},
        {".hidden", std::nullopt}, {"ends.", ""}, {".a.txt", "txt"},
        {"x.tvcrypto", "tvcrypto"},
    };
    for (const auto& c : cases) {
        const auto ext = name_extension(c.name);
        EXPECT_EQ(ext ? std::optional<std::string>(*ext) : std::nullopt, c.extension) << c.name;
    }
}

TEST(WindowsNames, LossyUtf8) {
    EXPECT_EQ(utf8_lossy("héllo 中"), "héllo 中");
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\uFFFD" "b");
    // A truncated sequence is one replacement, the next byte stays.
    EXPECT_EQ(utf8_lossy("\xe4\xb8" "x"), "\uFFFD" "x");
    EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(utf8_lossy("end\xc3"), "end\uFFFD");
}

TEST(WindowsNames, UuidText) {
    const std::string a = new_uuid_text();
    EXPECT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_NE(a, new_uuid_text());
}

}  // namespace
}  // namespace cloudapi
