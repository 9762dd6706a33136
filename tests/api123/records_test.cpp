// The 123pan storage's records and plain rules: the saved token record, id
// numbers, reply times, offline lines, space figures, the upload session
// record, download settings and identity.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storages/api123/account_info.hpp"
#include "storages/api123/cloud123_api.hpp"
#include "storages/api123/ids.hpp"
#include "storages/api123/records.hpp"
#include "storages/api123/restore.hpp"
#include "storages/api123/text_lines.hpp"
#include "platform/os_info.hpp"

namespace cloudapi::testing {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::filetime_from_unix_seconds;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;

namespace {

using storages::api123::Cloud123API;
using storages::Cloud123LoginInfo;
using Bytes = std::vector<std::uint8_t>;

// Builds an account for user 42 on default-constructed endpoints. The tests using it touch only
// local state and encodings, so no server runs here. Each call makes a new account, so a test can
// change one without affecting another.
std::shared_ptr<Cloud123API> account(Cloud123LoginInfo tokens = {"a", "b", 100}) {
    return Cloud123API::create(std::move(tokens), "42", storages::api123::Cloud123Endpoints{});
}

TEST(Cloud123LoginRecord, SavedInTheShortestForms) {
    // 0x93 opens an array of three elements and 0xA1 a text of one byte. The expiry 100 is at most
    // 127, so it is written as the single byte 0x64 with no type marker.
    EXPECT_EQ(*account({"a", "b", 100})->save_to_messagepack(), (Bytes{0x93, 0xA1, 0x61, 0xA1, 0x62, 0x64}));
    // 200 is above 127 and needs the marker 0xCC before its one byte 0xC8.
    EXPECT_EQ(*account({"a", "b", 200})->save_to_messagepack(),
              (Bytes{0x93, 0xA1, 0x61, 0xA1, 0x62, 0xCC, 0xC8}));
    const std::string long_token(40, 't');
    // The offsets below follow from the layout: byte 0 is the array header, 1 and 2 the token's
    // marker and length, 3 to 42 its 40 bytes. The next element therefore starts at 43 and the
    // expiry at 44.
    const Bytes saved = *account({long_token, "", 70000})->save_to_messagepack();
    EXPECT_EQ(saved[1], 0xD9);  // str 8 for 40 bytes
    EXPECT_EQ(saved[2], 40);
    EXPECT_EQ(saved[43], 0xA0);  // the empty refresh token
    EXPECT_EQ(saved[44], 0xCE);  // uint 32 for 70000
}

TEST(Cloud123LoginRecord, LoadsBothFormsAndRefusesBadRecords) {
    auto api = account();
    const Cloud123LoginInfo record{"tok", "ref", 123456789};
    const Bytes saved = storages::api123::encode_cloud123_login_info(record);
    auto other = account({"", "", 0});
    // The bytes come from the free encoding function and go into an account with empty tokens, so
    // an equal record shows that encoding and loading agree on all three fields.
    ASSERT_TRUE(other->load_from_messagepack(saved));
    EXPECT_EQ(other->token_record(), record);

    // A map by name in another order, with a key of another name skipped.
    const Bytes map = nlohmann::json::to_msgpack(
        nlohmann::json{{"refresh_token", "r"}, {"access_token", "x"}, {"expires", 5}, {"other", 1}});
    // nlohmann::json sorts object keys, so the bytes hold access_token, expires, other,
    // refresh_token. The expiry comes before the refresh token there, and a loader that went by
    // position would mix them up.
    ASSERT_TRUE(other->load_from_messagepack(map));
    EXPECT_EQ(other->token_record(), (Cloud123LoginInfo{"x", "r", 5}));

    // Four elements, a repeated key, a number for a text: refused, record kept.
    const Bytes four = nlohmann::json::to_msgpack(nlohmann::json::array({"a", "b", 1, 2}));
    // Written by hand because a json object cannot hold one key twice. 0x82 announces two pairs,
    // 0xA7 a text of seven bytes, and the values are 1 and 2.
    const Bytes repeated{0x82, 0xA7, 'e', 'x', 'p', 'i', 'r', 'e', 's', 0x01,
                         0xA7, 'e', 'x', 'p', 'i', 'r', 'e', 's', 0x02};
    const Bytes wrong_kind = nlohmann::json::to_msgpack(nlohmann::json::array({1, "b", 1}));
    // The first three elements of the four-element record would read well by themselves. A loader
    // that stored fields as it went would have overwritten the tokens before it met the fourth, so
    // the record is compared after each refusal.
    for (const Bytes& bad : {four, repeated, wrong_kind}) {
        auto loaded = other->load_from_messagepack(bad);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind(), ErrorKind::MessagePackError);
        EXPECT_EQ(other->token_record(), (Cloud123LoginInfo{"x", "r", 5}));
    }
}

TEST(Cloud123LoginRecord, RestoreKeepsTheUserAndStartsWithoutAName) {
    auto restored = storages::api123::restore_cloud123_api(Bytes{0x90}, "777", storages::api123::Cloud123Endpoints{});
    ASSERT_TRUE(restored);
    EXPECT_EQ((*restored)->api_user(), "777");
    EXPECT_EQ((*restored)->user_name(), "");
    // The unchecked cast relies on the restore function having made a Cloud123API; the token
    // record is read through that type.
    auto& api = static_cast<Cloud123API&>(**restored);
    // An empty array: empty tokens and an expiry of now, due at once.
    EXPECT_EQ(api.token_record().access_token, "");
    // The expiry was taken from the clock a moment before this line reads it, hence the tolerance
    // of five seconds.
    EXPECT_NEAR(static_cast<double>(api.token_record().expires), static_cast<double>(std::time(nullptr)), 5.0);
    // MessagePack never uses the byte 0xC1, so no record can start with it.
    EXPECT_FALSE(storages::api123::restore_cloud123_api(Bytes{0xC1}, "777", storages::api123::Cloud123Endpoints{}));
}

TEST(Cloud123Ids, OnlyUnsignedDecimalsAreFileNumbers) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> number;
    };
    // The largest accepted number is 2^64 - 1; one more is refused and does not wrap round to 0. A
    // leading plus is allowed, but only with digits after it, and neither a leading space nor
    // trailing letters are skipped.
    const std::vector<Case> cases = {
        {"0", 0},
        {"+42", 42},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"12a", std::nullopt},
        {"abc", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto number = storages::api123::parse_123_id(c.text);
        if (c.number) {
            ASSERT_TRUE(number) << c.text;
            EXPECT_EQ(*number, *c.number) << c.text;
        } else {
            ASSERT_FALSE(number) << c.text;
            EXPECT_EQ(number.error().kind(), ErrorKind::InvalidData) << c.text;
        }
    }
}

TEST(Cloud123Times, ReadAtTheWrittenOffset) {
    // 08:30 at +0800 is 00:30 UTC, the same moment as the next line's 00:30 at +0000. The numeric
    // offset decides, and the zone name CST does not shift the result.
    EXPECT_EQ(*storages::api123::parse_123_time("2024-05-01 08:30:00 +0800 CST"), filetime_from_unix_seconds(1714523400));
    EXPECT_EQ(*storages::api123::parse_123_time("2024-05-01 00:30:00 +0000 CST"), filetime_from_unix_seconds(1714523400));
    // The zone name must be present and nothing may follow it; a date alone is not taken as
    // midnight.
    for (const char* bad : {"2024-05-01 08:30:00 +0800", "2024-05-01 08:30:00 +0800 CSTX", "2024-05-01", ""}) {
        auto time = storages::api123::parse_123_time(bad);
        ASSERT_FALSE(time) << bad;
        EXPECT_EQ(time.error().kind(), ErrorKind::InvalidJsonString);
    }
}

TEST(Cloud123OfflineLines, SplitAtLineFeeds) {
    using Lines = std::vector<std::string>;
    // A carriage return is dropped together with the line feed after it, and the last line feed
    // opens no further empty line.
    EXPECT_EQ(storages::api123::split_offline_lines("a\r\nb\n"), (Lines{"a", "b"}));
    // Without a line feed after it the carriage return stays part of the line.
    EXPECT_EQ(storages::api123::split_offline_lines("a\r"), (Lines{"a\r"}));
    EXPECT_EQ(storages::api123::split_offline_lines("a\n\nb"), (Lines{"a", "", "b"}));
    EXPECT_EQ(storages::api123::split_offline_lines(""), Lines{});
    EXPECT_EQ(storages::api123::split_offline_lines("\n"), (Lines{""}));
}

TEST(Cloud123Space, FiguresNeverBelowZero) {
    struct Case {
        std::int64_t used, permanent, temp;
        vfs::provider::SpaceInfo space;
    };
    // The total is permanent plus temporary space, and the rest is the total less the used part:
    // 100 + 20 = 120 and 120 - 30 = 90. With 200 used the rest stops at 0. In the third case the
    // sum -80 becomes 0, so the limit applies to the sum and not to each part. The last sum
    // exceeds a signed 64-bit number but fits an unsigned one.
    const std::vector<Case> cases = {
        {30, 100, 20, {120, 30, 90}},
        {200, 100, 20, {120, 200, 0}},
        {-5, -100, 20, {0, 0, 0}},
        {0, INT64_MAX, INT64_MAX, {2ULL * INT64_MAX, 0, 2ULL * INT64_MAX}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(storages::api123::space_of(storages::api123::Cloud123UserInfo{1, "n", c.used, c.permanent, c.temp}), c.space);
    }
}

TEST(Cloud123UploadToken, WrittenCompactAndReadStrictly) {
    EXPECT_EQ(storages::api123::write_file_upload_token({"p", 1048576}), R"({"preupload_id":"p","slice_size":1048576})");
    auto read = storages::api123::read_file_upload_token(R"({"x":1,"slice_size":5,"preupload_id":"q"})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->preupload_id, "q");
    EXPECT_EQ(read->slice_size, 5u);
    // The array form goes by position: the id first, then the slice size.
    auto array = storages::api123::read_file_upload_token(R"(["r",7])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->preupload_id, "r");
    // A missing field, a repeated key, a negative size and text that is not JSON are all refused,
    // and the error's message is the refused text itself.
    for (const char* bad : {R"({"preupload_id":"p"})", R"({"preupload_id":"p","slice_size":1,"slice_size":2})",
                            R"({"preupload_id":"p","slice_size":-1})", "not json"}) {
        auto token = storages::api123::read_file_upload_token(bad);
        ASSERT_FALSE(token) << bad;
        EXPECT_EQ(token.error().kind(), ErrorKind::InvalidJsonString);
        EXPECT_EQ(token.error().message(), bad);
    }
}

TEST(Cloud123Account, DownloadSettingsAreClamped) {
    auto api = account();
    EXPECT_EQ(api->downloader_config().max_download_threads, 4);
    EXPECT_EQ(api->downloader_config().max_upload_threads, 2);
    CloudAPIDownloaderConfig config;
    config.max_download_threads = 8;
    config.min_read_length_kb = 100;
    config.max_upload_threads = 3;
    api->set_downloader_config(config);
    // Setting 8, 100 and 3 gives 4, 512 and 1: thread counts are cut down, while the read length
    // is raised to a minimum. The upload limit for set values is lower than the 2 a new account
    // starts with.
    EXPECT_EQ(api->downloader_config().max_download_threads, 4);
    EXPECT_EQ(api->downloader_config().min_read_length_kb, 512u);
    EXPECT_EQ(api->downloader_config().max_upload_threads, 1);
    config.max_download_threads = 0;
    config.min_read_length_kb = 4096;
    config.max_upload_threads = 0;
    api->set_downloader_config(config);
    // Zero threads are kept as zero, and a read length above the minimum passes unchanged.
    EXPECT_EQ(api->downloader_config().max_download_threads, 0);
    EXPECT_EQ(api->downloader_config().min_read_length_kb, 4096u);
    EXPECT_EQ(api->downloader_config().max_upload_threads, 0);
}

TEST(Cloud123Account, IdentityAndSharedState) {
    auto api = account();
    EXPECT_EQ(api->api_name(), "123云盘");
    // Three ASCII digits and two characters of three UTF-8 bytes each make 9. This fails if the
    // source is compiled in another encoding.
    EXPECT_EQ(std::string("123云盘").size(), 9u);
    EXPECT_EQ(api->root_id(), "0");
    EXPECT_TRUE(api->is_same_api("123云盘", "42"));
    EXPECT_FALSE(api->is_same_api("123云盘", "43"));
    // The name is compared exactly, so a trailing space makes it another storage.
    EXPECT_FALSE(api->is_same_api("123云盘 ", "42"));
    EXPECT_FALSE(api->is_same_api("WebDAV", "42"));
    EXPECT_FALSE(api->supports_copy());
    EXPECT_TRUE(api->supports_search());
    EXPECT_TRUE(api->supports_offline_download());
    EXPECT_FALSE(api->download_url_expiry("http://x").has_value());

    // The copy is taken before the changes below. Seeing the new tokens and nickname through it
    // shows that both objects share one state.
    auto copy = api->clone_box();
    api->set_token_record({"new", "pair", 9});
    api->set_nickname("nick");
    EXPECT_EQ(static_cast<Cloud123API&>(*copy).token_record(), (Cloud123LoginInfo{"new", "pair", 9}));
    EXPECT_EQ(copy->user_name(), "nick");
    // The debug form shows the tokens' lengths only.
    const std::string debug = api->debug_text();
    EXPECT_NE(debug.find("Cloud123API"), std::string::npos);
    EXPECT_EQ(debug.find("pair"), std::string::npos);
}

TEST(Cloud123Account, UserAgentNamesTheSystem) {
    const auto os = platform::read_os_info();
    EXPECT_EQ(storages::api123::api123_user_agent(), "123panTv2/V0.8.19 (" + os.name + "; " + os.version + "; x86_64)");
}

}  // namespace
}  // namespace cloudapi::testing
