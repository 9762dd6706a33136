/*
 * Fixes the rules of virtual paths: text is split at forward slashes into components, and
 * comparison, hashing, joining and prefix tests all work on those components, not on the text. A
 * separate check decides whether a single name may serve as a component.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "kit/vpath.hpp"

namespace cloudapi {

using cloudapi::kit::VPath;
using cloudapi::kit::is_safe_path_component;

namespace {

TEST(VPath, ParsingTable) {
    struct Case {
        std::string text;
        std::string str;
        std::vector<std::string> parts;
    };
    // Empty and "." segments are dropped, so "//a/./b//" becomes a and b, while ".." stays as an
    // ordinary component and is not resolved. A backslash is part of a name, never a separator.
    // Spaces are kept, and the root is the path with no components.
    const std::vector<Case> cases = {
        {"", "/", {}},
        {"/", "/", {}},
        {"\\", "/\\", {"\\"}},
        {"/././/", "/", {}},
        {"a", "/a", {"a"}},
        {"/a/b", "/a/b", {"a", "b"}},
        {"\\a\\b\\", "/\\a\\b\\", {"\\a\\b\\"}},
        {"/dir/back\\slash", "/dir/back\\slash", {"dir", "back\\slash"}},
        {"//a/./b//", "/a/b", {"a", "b"}},
        {"/a/../b", "/a/../b", {"a", "..", "b"}},
        {"/a/.b/..c", "/a/.b/..c", {"a", ".b", "..c"}},
        {"/ sp ace /x", "/ sp ace /x", {" sp ace ", "x"}},
    };
    for (const auto& c : cases) {
        VPath p(c.text);
        EXPECT_EQ(p.str(), c.str) << c.text;
        EXPECT_EQ(p.components(), c.parts) << c.text;
        EXPECT_EQ(p.is_root(), c.parts.empty()) << c.text;
    }
}

TEST(VPath, EqualityOrderingAndHashFollowComponents) {
    EXPECT_NE(VPath("/a//b"), VPath("\\a\\b"));
    EXPECT_NE(VPath("/a/b"), VPath("/a\\b"));
    EXPECT_EQ(VPath("a/./b"), VPath("/a/b/"));
    EXPECT_NE(VPath("/a/../b"), VPath("/b"));
    EXPECT_NE(VPath("/A"), VPath("/a"));
    // Component-wise order: "/a/b" comes before "/a-b" although '/' > '-'.
    EXPECT_LT(VPath("/a/b"), VPath("/a-b"));
    EXPECT_LT(VPath("/a"), VPath("/a/b"));

    // "/a/b" and "a//b/" are equal after parsing, so four entries leave three in the set.
    std::unordered_set<VPath> set{VPath("/a/b"), VPath("a//b/"), VPath("/a"), VPath()};
    EXPECT_EQ(set.size(), 3U);
    EXPECT_TRUE(set.contains(VPath("a/b/")));
    // Both paths contain the same letters; the hash must also reflect where one component ends.
    EXPECT_NE(std::hash<VPath>{}(VPath("/ab")), std::hash<VPath>{}(VPath("/a/b")));
}

TEST(VPath, ParentFileNameJoinStartsWith) {
    VPath p("/a/b/c.txt");
    EXPECT_EQ(p.file_name(), "c.txt");
    EXPECT_EQ(p.parent(), VPath("/a/b"));
    // The parent of the root is the root itself, so a loop that walks upwards has to stop on
    // is_root().
    EXPECT_EQ(VPath().parent(), VPath());
    EXPECT_EQ(VPath().file_name(), "");
    EXPECT_EQ(VPath("/a").join("b"), VPath("/a/b"));
    EXPECT_EQ(VPath("/a").join("b/c/"), VPath("/a/b/c"));
    EXPECT_EQ(VPath("/a").join("b\\c").components().back(), "b\\c");
    EXPECT_EQ(VPath("/a").join(""), VPath("/a"));
    EXPECT_EQ(VPath().join("x").str(), "/x");

    EXPECT_TRUE(p.starts_with(VPath("/a/b")));
    EXPECT_TRUE(p.starts_with(p));
    EXPECT_TRUE(p.starts_with(VPath()));
    // "/a" is a textual prefix of "/ab" but not a leading component of it.
    EXPECT_FALSE(VPath("/ab").starts_with(VPath("/a")));
    EXPECT_FALSE(VPath("/a").starts_with(VPath("/a/b")));
}

TEST(VPath, SafePathComponent) {
    // Names that merely begin with dots are fine; just "." and ".." are refused. The backslash is
    // refused here although VPath accepts it inside a component. The last row passes a length so
    // that the NUL stays in the name.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"name.txt", true},   {"..hidden", true}, {"a b ? < > & +", true},
        {"\xe2\x89\xa0", true}, {"", false},        {".", false},
        {"..", false},        {"a/b", false},     {"a\\b", false},
        {"/", false},         {std::string("a\0b", 3), false},
    };
    for (const auto& [name, safe] : cases) {
        EXPECT_EQ(is_safe_path_component(name), safe) << name;
    }
}

}  // namespace
}  // namespace cloudapi
