// The saved login record of a local folder: one MessagePack string.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storages/apilocalfile.hpp"
#include "storages/apilocalfile/login_record.hpp"

using cloudapi::kit::ErrorKind;
using cloudapi::storages::apilocalfile::decode_local_login_record;
using cloudapi::storages::apilocalfile::encode_local_login_record;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The lengths sit on both sides of each change of header. Up to 31 bytes the length fits in the
// low five bits of the head, so 31 gives 0xa0 + 31 = 0xbf. From 32 a 0xd9 byte and a one-byte
// length are needed, from 256 a 0xda with two bytes, from 65536 a 0xdb with four, high byte first.
TEST(LocalLoginRecord, StringsTakeTheirShortestForm) {
    struct Case {
        std::size_t length;
        Bytes head;
    };
    const std::vector<Case> cases = {
        {0, {0xa0}},
        {31, {0xbf}},
        {32, {0xd9, 0x20}},
        {255, {0xd9, 0xff}},
        {256, {0xda, 0x01, 0x00}},
        {65535, {0xda, 0xff, 0xff}},
        {65536, {0xdb, 0x00, 0x01, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        std::string root(c.length, 'r');
        Bytes bytes = encode_local_login_record(root);
        // This has to stop the test on failure, because the next line takes an iterator range of
        // the head's size from these bytes.
        ASSERT_EQ(bytes.size(), c.head.size() + c.length) << c.length;
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + c.head.size()), c.head) << c.length;
        auto back = decode_local_login_record(bytes);
        ASSERT_TRUE(back) << c.length;
        EXPECT_EQ(*back, root);
    }
}

TEST(LocalLoginRecord, ExactBytesOfAPath) {
    EXPECT_EQ(encode_local_login_record("/home/a"),
              (Bytes{0xa7, '/', 'h', 'o', 'm', 'e', '/', 'a'}));
    // The length counts bytes, not characters: the ü is two bytes in UTF-8, so this path of six
    // characters is stored with the length 7.
    cloudapi::storages::LocalFsAPI storage("/srv/ü");
    auto saved = storage.save_to_messagepack();
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, (Bytes{0xa7, '/', 's', 'r', 'v', '/', 0xc3, 0xbc}));
}

TEST(LocalLoginRecord, AnythingButOneStringIsADecodingError) {
    // Each entry breaks the rule in one way. 0xa3 promises three bytes but two follow, and in the
    // UTF-8 case 0xc3 needs a continuation byte, which 0x28 is not.
    const std::vector<Bytes> cases = {
        {},                            // nothing
        {0x2a},                        // an integer
        {0xc0},                        // nil
        {0x91, 0xa1, 'a'},             // an array holding a string
        {0xc4, 0x01, 'a'},             // binary, not a string
        {0xa3, 'a', 'b'},              // cut short
        {0xa1, 'a', 0xa1, 'b'},        // a second value after the string
        {0xa2, 0xc3, 0x28},            // not UTF-8
        {0xc1},                        // a byte MessagePack never uses
    };
    for (const auto& bytes : cases) {
        auto decoded = decode_local_login_record(bytes);
        ASSERT_FALSE(decoded) << ::testing::PrintToString(bytes);
        EXPECT_EQ(decoded.error().kind(), ErrorKind::MessagePackError);
        // The same bytes go through the storage's own restore, which has to report the decoder's
        // kind of error and build no storage.
        auto storage = cloudapi::storages::LocalFsAPI::from_login_record(bytes);
        ASSERT_FALSE(storage);
        EXPECT_EQ(storage.error().kind(), ErrorKind::MessagePackError);
    }
}

TEST(LocalLoginRecord, RestoringBuildsTheStorageOfThatFolder) {
    auto storage = cloudapi::storages::LocalFsAPI::from_login_record(Bytes{0xa4, '/', 'm', 'n', 't'});
    ASSERT_TRUE(storage);
    // The decoded text becomes root, user and root id unchanged. The comparison below is by exact
    // text, so a trailing slash or another letter case already means a different storage.
    EXPECT_EQ((*storage)->root(), "/mnt");
    EXPECT_EQ((*storage)->api_user(), "/mnt");
    EXPECT_EQ((*storage)->root_id(), "/mnt");
    EXPECT_TRUE((*storage)->is_same_api("LocalFsAPI", "/mnt"));
    EXPECT_FALSE((*storage)->is_same_api("LocalFsAPI", "/mnt/"));
    EXPECT_FALSE((*storage)->is_same_api("LocalFsAPI", "/MNT"));
    EXPECT_FALSE((*storage)->is_same_api("BaseFsApi", "/mnt"));
}

}  // namespace
