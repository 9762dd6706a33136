// Windows-compatible names, the rule of written names, path joins,
// extensions and lossy UTF-8.
#include <gtest/gtest.h>

#include <cerrno>
#include <variant>

#include "support/fake_provider.hpp"
#include "vfs/entry/name_rule.hpp"
#include "vfs/entry/names.hpp"

namespace cloudapi {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::FacilityError;
using cloudapi::kit::utf8_lossy;
using cloudapi::vfs::entry::join_windows_path;
using cloudapi::vfs::entry::name_extension;
using cloudapi::vfs::entry::new_uuid_text;
using cloudapi::kit::CoreError;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::alike_path;
using cloudapi::vfs::entry::child_for_name;
using cloudapi::vfs::entry::target_for_name;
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

// Name locks key paths by the form that two names opening one entry share.
TEST(WindowsNames, AlikePathsMapEveryComponent) {
    struct Case {
        std::string path;
        std::string alike;
    };
    const std::vector<Case> cases = {
        {"/115/plain.txt", "/115/plain.txt"},
        {"/115/a|b", "/115/a\uFF5Cb"},
        {"/a:b/c?/d", "/a\uFF1Ab/c\uFF1F/d"},
        {"x?", "/x\uFF1F"},
        {"/115/dots../trail ", "/115/dots/trail"},
        {"/a/cr\rlf\n", "/a/cr lf"},
        // A name whose form is empty stays as it is: never "[empty]".
        {"/a/...", "/a/..."},
        {"/a/ ", "/a/ "},
        {"/", "/"},
        {"", "/"},
        {"/a/..", "/a/.."},
        {"/a//b/./c", "/a/b/c"},
        {"/a\uFF1Ab", "/a\uFF1Ab"},
        {"/50% #1/%41", "/50% #1/%41"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(alike_path(c.path), c.alike) << c.path;
    }
}

int io_code(const CoreError& error) {
    const auto* facility = std::get_if<FacilityError>(&error.payload());
    return error.kind() == ErrorKind::Io && facility != nullptr ? static_cast<int>(facility->code) : -1;
}

constexpr int kTaken = EEXIST;

// What a written name becomes as a target in a folder holding `a：b`
// (stored earlier for "a:b"), `notes` and `x y`: on a storage that keeps
// names as written, and on one that holds Windows-compatible names only.
TEST(NameRule, WrittenNamesAreKeptOrRefusedNeverStoredAsAnother) {
    testing::FakeProvider keeps(testing::FakeProvider::Options{.holds_every_name = true});
    testing::FakeProvider maps;
    std::vector<EntryPtr> children;
    for (const std::string name : {"a\uFF1Ab", "notes", "x y"}) {
        children.push_back(keeps.entry_of(keeps.add_file(keeps.root_id(), name)));
    }
    struct Case {
        std::string written;
        // Where names are kept: the target's name and whether a child holds
        // it, or the errno of the refusal.
        std::string kept;
        bool kept_existing;
        int kept_errno;
        // On the other storage: the name, or the errno of the refusal
        // (kTaken: its stored form is another file's).
        std::string mapped;
        int mapped_errno;
    };
    const std::string long_name(255, 'n');
    const std::vector<Case> cases = {
        {"plain", "plain", false, 0, "plain", 0},
        // Stored earlier in the mapped form: replaced under that form.
        {"notes.", "notes", true, 0, "", kTaken},
        {"sp ", "sp ", false, 0, "", EINVAL},
        {" ", " ", false, 0, "", EINVAL},
        {"...", "...", false, 0, "", EINVAL},
        {"[empty]", "[empty]", false, 0, "[empty]", 0},
        {"a:b", "a\uFF1Ab", true, 0, "", kTaken},
        {"a\uFF1Ab", "a\uFF1Ab", true, 0, "a\uFF1Ab", 0},
        {"q?", "q?", false, 0, "", EINVAL},
        {"x y", "x y", true, 0, "x y", 0},
        {"x\ny", "x y", true, 0, "", kTaken},
        {long_name, long_name, false, 0, long_name, 0},
        {long_name + "n", "", false, ENAMETOOLONG, "", ENAMETOOLONG},
        {".", "", false, EINVAL, "", EINVAL},
        {"..", "", false, EINVAL, "", EINVAL},
        {"", "", false, EINVAL, "", EINVAL},
    };
    for (const auto& c : cases) {
        const std::string label = ::testing::PrintToString(c.written);
        const auto kept = target_for_name(keeps, children, c.written);
        if (c.kept_errno != 0) {
            ASSERT_FALSE(kept) << label;
            EXPECT_EQ(io_code(kept.error()), c.kept_errno) << label << " " << kept.error().display();
        } else {
            ASSERT_TRUE(kept) << label << " " << kept.error().display();
            EXPECT_EQ(kept->name, c.kept) << label;
            EXPECT_EQ(kept->existing != nullptr, c.kept_existing) << label;
        }
        const auto mapped = target_for_name(maps, children, c.written);
        if (c.mapped_errno != 0) {
            ASSERT_FALSE(mapped) << label;
            EXPECT_EQ(io_code(mapped.error()), c.mapped_errno) << label << " " << mapped.error().display();
        } else {
            ASSERT_TRUE(mapped) << label << " " << mapped.error().display();
            EXPECT_EQ(mapped->name, c.mapped) << label;
        }
    }
}

// Lookups compare the exact name first: in a folder holding both "a:b.txt"
// and "a：b.txt" each opens its own. A storage that holds Windows-compatible
// names only never opens one under another name.
TEST(NameRule, AnExactNameOpensItsOwnFile) {
    testing::FakeProvider maps;
    const std::string plain = maps.add_file(maps.root_id(), "a:b.txt");
    const std::string wide = maps.add_file(maps.root_id(), "a\uFF1Ab.txt");
    const std::string old = maps.add_file(maps.root_id(), "notes");
    const std::vector<EntryPtr> both{maps.entry_of(wide), maps.entry_of(plain), maps.entry_of(old)};
    EXPECT_EQ(child_for_name(both, "a:b.txt")->get_id(), plain);
    EXPECT_EQ(child_for_name(both, "a\uFF1Ab.txt")->get_id(), wide);
    EXPECT_EQ(child_for_name(both, "notes")->get_id(), old);
    EXPECT_EQ(child_for_name(both, "notes."), nullptr);
    EXPECT_EQ(child_for_name(both, "a?b.txt"), nullptr);
    EXPECT_EQ(child_for_name(both, "..."), nullptr);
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
