// The update service's replies as read, and the choice of a version.
#include <gtest/gtest.h>

#include "updates/update_download.hpp"
#include "updates/update_records.hpp"

namespace cloudapi::updates {

using cloudapi::kit::ErrorKind;

namespace {

TEST(UpdateRecords, VersionListsAndDetailsRead) {
    // An entry may be an object with named fields or an array with the same fields in order. The
    // unknown key x is ignored.
    EXPECT_EQ(parse_version_list(R"([{"Version":"1.2.0","ActivateDate":"d","Status":true,"x":1},["1.3","e",false]])"),
              (std::vector<VersionItem>{{"1.2.0", "d", true}, {"1.3", "e", false}}));
    EXPECT_EQ(parse_version_list("[]"), std::vector<VersionItem>{});
    // In turn: a missing Status, an object where a list belongs, an array one field short, a key
    // given twice, text after the end, and no JSON at all.
    for (const char* bad : {R"([{"Version":"1","ActivateDate":"d"}])", R"({"Version":"1"})", R"([["1","d"]])",
                            R"([{"Version":"1","Version":"2","ActivateDate":"d","Status":true}])", "[] x", "<html>"}) {
        const auto read = parse_version_list(bad);
        ASSERT_FALSE(read) << bad;
        EXPECT_EQ(read.error().kind(), ErrorKind::InvalidData) << bad;
    }

    EXPECT_EQ(parse_update_result(R"({"Url":"https://h/v","Version":"1.2","Files":["a.zip","CHECKSUM.SHA256"]})"),
              (UpdateResult{"https://h/v", "1.2", {"a.zip", "CHECKSUM.SHA256"}, std::nullopt}));
    // The array form takes the fields in order, with the notes as an optional fourth. An empty
    // Files list is accepted, while a missing one is refused below.
    EXPECT_EQ(parse_update_result(R"(["https://h/v","1.2",[],"notes"])"),
              (UpdateResult{"https://h/v", "1.2", {}, "notes"}));
    // No Files, an address that is not https, names that are not one safe
    // path component: refused before anything is fetched or written.
    for (const char* bad : {R"({"Url":"https://h","Version":"1"})", R"({"Url":"http://h","Version":"1","Files":[]})",
                            R"({"Url":"https://h","Version":"1","Files":["../x.zip"]})",
                            R"({"Url":"https://h","Version":"1","Files":["a/b.zip"]})",
                            R"({"Url":"https://h","Version":"1","Files":[".."]})",
                            R"({"Url":"https://h","Version":"1","Files":[""]})"}) {
        const auto read = parse_update_result(bad);
        ASSERT_FALSE(read) << bad;
        EXPECT_EQ(read.error().kind(), ErrorKind::InvalidData) << bad;
    }
}

// The parts of a version are compared as numbers: 1.10.0 beats 1.9.9 because 10 is more than 9,
// though as text it would sort lower. The running version is 1.1.0 throughout, and a version equal
// to it is not newer.
TEST(UpdateRecords, TheNewestNewerVersionIsChosenByNumber) {
    const auto item = [](const char* version, bool status = false) { return VersionItem{version, "", status}; };
    struct Case {
        std::vector<VersionItem> list;
        // Empty when nothing newer is expected. The loop then skips the rest, so force has no
        // meaning in those cases.
        std::optional<std::string> chosen;
        bool force;
    };
    const std::vector<Case> cases{
        {{}, std::nullopt, false},
        {{item("1.1.0"), item("1.0.9")}, std::nullopt, false},
        {{item("1.1.20"), item("1.1.21")}, "1.1.21", false},
        {{item("1.1.21"), item("1.1.20")}, "1.1.21", false},
        {{item("1.2.0"), item("1.10.0"), item("1.9.9")}, "1.10.0", false},
        // Only a lower newer version is required: the highest is still the one.
        {{item("1.2.0", true), item("1.3.0")}, "1.3.0", true},
        // An older required version does not force anything.
        {{item("1.0.0", true), item("1.3.0")}, "1.3.0", false},
    };
    for (const auto& c : cases) {
        const auto newer = find_newer_version(c.list, "1.1.0");
        ASSERT_TRUE(newer);
        // Has to be an assertion that stops the test, since the lines below dereference the inner
        // optional.
        ASSERT_EQ(newer->has_value(), c.chosen.has_value());
        if (!c.chosen) continue;
        EXPECT_EQ((*newer)->item.version, *c.chosen);
        EXPECT_EQ((*newer)->force, c.force);
    }
    EXPECT_EQ(find_newer_version({item("1.x")}, "1.1.0").error().kind(), ErrorKind::InvalidData);
    // The running version is parsed even when the list is empty, so a malformed one is an error
    // and not merely "nothing newer".
    EXPECT_EQ(find_newer_version({}, "dev").error().kind(), ErrorKind::InvalidData);
    // An empty list gives 0.0.0 instead of an error. The next line shows that versions of two and
    // three parts can be compared, and that the winner is returned as it was written.
    EXPECT_EQ(highest_version({}), "0.0.0");
    EXPECT_EQ(highest_version({item("0.9.1"), item("0.10"), item("0.9.9")}), "0.10");
}

TEST(UpdateRecords, ChecksumFilesAsSha256sumWritesThem) {
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    // Covers both separators, two spaces and a space with an asterisk, along with a CRLF line end
    // and an empty line, which is skipped.
    auto lines = parse_checksums(a + "  one.zip\n" + b + " *two.zip\r\n\n");
    ASSERT_TRUE(lines);
    // The last argument is the number of payload files. It matters only for a digest without a
    // name; a named line is found by its name.
    EXPECT_EQ(expected_digest(*lines, "one.zip", 2), a);
    EXPECT_EQ(expected_digest(*lines, "two.zip", 2), b);
    EXPECT_FALSE(expected_digest(*lines, "three.zip", 2));

    // A digest alone on its line, with blanks around it, is kept without a name. It then answers
    // for whichever file is asked about, as long as there is only one.
    auto bare = parse_checksums(" " + a + "\n");
    ASSERT_TRUE(bare);
    EXPECT_EQ(expected_digest(*bare, "one.zip", 1), a);
    // One digest cannot stand for two different files.
    EXPECT_FALSE(expected_digest(*bare, "one.zip", 2));

    // In turn: upper-case digits, a single space before the name, a digest of 63 characters, and
    // no digest at all.
    for (const std::string& bad :
         std::vector<std::string>{std::string(64, 'A'), a + " one.zip", a.substr(1) + "  one.zip", "hello"}) {
        EXPECT_FALSE(parse_checksums(bad)) << bad;
    }
    // The name is matched without regard to case, as the service may spell it either way.
    EXPECT_TRUE(is_checksum_name("checksum.SHA256"));
    EXPECT_FALSE(is_payload_name("ReadMe.TXT"));
    EXPECT_TRUE(is_payload_name("update.zip"));
}

}  // namespace
}  // namespace cloudapi::updates
