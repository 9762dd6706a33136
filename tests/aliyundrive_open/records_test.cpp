// Reply records, the saved login record, entry ids, link expiry, date-times
// and the download settings of Aliyun Drive accounts.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "storages/aliyundrive_open/aliyundrive_api.hpp"
#include "storages/aliyundrive_open/records.hpp"
#include "storages/aliyundrive_open/rfc3339.hpp"
#include "storages/login_records.hpp"

namespace cloudapi {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::FileTime;
using cloudapi::kit::kFileTimeTicksPerSecond;
using cloudapi::kit::kUnixEpochFileTime;
using cloudapi::storages::AliyunDriveLoginInfo;
using cloudapi::storages::read_aliyundrive_login_info;
using cloudapi::storages::aliyundrive_open::AliyunDriveOpenAPI;
using cloudapi::storages::aliyundrive_open::AnyJson;
using cloudapi::storages::aliyundrive_open::CommonError;
using cloudapi::storages::aliyundrive_open::FileDownloadURLResult;
using cloudapi::storages::aliyundrive_open::FileItem;
using cloudapi::storages::aliyundrive_open::ListFileResult;
using cloudapi::storages::aliyundrive_open::RefreshTokenResult;
using cloudapi::storages::aliyundrive_open::UserInfo;
using cloudapi::storages::aliyundrive_open::UserRightsInfo;
using cloudapi::storages::aliyundrive_open::VipInfo;
using cloudapi::storages::aliyundrive_open::aliyundrive_link_expiry;
using cloudapi::storages::aliyundrive_open::encode_aliyundrive_login_info;
using cloudapi::storages::aliyundrive_open::normalise_aliyundrive_downloader_config;
using cloudapi::storages::aliyundrive_open::parse_reply;
using cloudapi::storages::aliyundrive_open::parse_rfc3339;
using cloudapi::storages::aliyundrive_open::split_aliyundrive_id;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;

namespace {

using namespace cloudapi::storages::aliyundrive_open;

// An item with the required members but without its closing brace. Each use appends either "}" or
// further members and then the brace.
constexpr const char* kItem =
    R"({"drive_id":"d1","file_id":"f1","name":"a.txt","type":"file","created_at":"2024-05-01T08:30:15Z",)"
    R"("updated_at":"2024-05-01T08:30:15Z","parent_file_id":"root")";

// Each case appends a tail to the same valid beginning, so a refusal can be traced to that tail.
TEST(AliyunRecords, FileItemReadsStrictly) {
    struct Case {
        std::string tail;  // members after the required ones, then "}"
        bool reads;
    };
    // Unknown members such as "extra" are ignored whatever they hold, while known ones must have
    // the right type and range: 103 fits punish_flag but 256 is refused. A null size is accepted,
    // whereas a negative or fractional one is not. A repeated member or text after the object
    // fails the whole record.
    const std::vector<Case> cases = {
        {"}", true},
        {R"(,"size":12,"punish_flag":103,"content_hash":"AB","thumbnail":null,"extra":[1]})", true},
        {R"(,"size":null})", true},
        {R"(,"size":-1})", false},
        {R"(,"size":1.5})", false},
        {R"(,"punish_flag":256})", false},
        {R"(,"name":"again"})", false},
        {R"(,"starred":"yes"})", false},
        {R"(} trailing)", false},
    };
    for (const auto& c : cases) {
        const std::string text = std::string(kItem) + c.tail;
        auto item = parse_reply<FileItem>(text);
        EXPECT_EQ(item.has_value(), c.reads) << text;
        if (!item) {
            EXPECT_EQ(item.error().kind(), ErrorKind::InvalidJsonString);
            // The error carries the complete reply text, so a caller can show what the server
            // sent.
            EXPECT_EQ(item.error().message(), text);
        }
    }
    // Has the same members as kItem except parent_file_id, which is required.
    const std::string missing_parent =
        R"({"drive_id":"d1","file_id":"f1","name":"a","type":"file","created_at":"x","updated_at":"x"})";
    EXPECT_FALSE(parse_reply<FileItem>(missing_parent));
    auto item = parse_reply<FileItem>(std::string(kItem) + R"(,"size":12,"punish_flag":2})");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->size, 12u);
    EXPECT_EQ(item->punish_flag, 2);
}

// Checks which members each kind of reply must have. Callers depend on a failed parse here to
// notice an incomplete answer.
TEST(AliyunRecords, ListingsAndOtherReplies) {
    // The "}" before "]" closes the item that kItem leaves open. An empty next_marker is valid,
    // but leaving it out is not.
    auto listed = parse_reply<ListFileResult>(std::string(R"({"items":[)") + kItem + R"(}],"next_marker":""})");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->items.size(), 1u);
    // A missing next_marker, or one bad item, fails the whole page.
    EXPECT_FALSE(parse_reply<ListFileResult>(std::string(R"({"items":[)") + kItem + "}]}"));
    EXPECT_FALSE(parse_reply<ListFileResult>(R"({"items":[{"drive_id":"d1"}],"next_marker":""})"));

    // The array form of a record holds its fields in order.
    auto user = parse_reply<UserInfo>(R"(["u1","Nick"])");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->id, "u1");
    EXPECT_FALSE(parse_reply<UserInfo>(R"({"name":"Nick"})"));

    EXPECT_FALSE(parse_reply<FileDownloadURLResult>(R"({"url":"http://x/","expiration":"e"})"));
    // A negative lifetime is refused in a server reply, although from_tokens accepts one and
    // counts it as 0.
    EXPECT_FALSE(parse_reply<RefreshTokenResult>(
        R"({"token_type":"Bearer","access_token":"a","refresh_token":"r","expires_in":-1})"));
    EXPECT_FALSE(parse_reply<CommonError>(R"({"code":"x"})"));
    // AnyJson takes a value of another shape, here an array, but there must be a value: empty text
    // is not JSON.
    EXPECT_TRUE(parse_reply<AnyJson>("[1,2]"));
    EXPECT_FALSE(parse_reply<AnyJson>(""));

    auto space = parse_reply<UserRightsInfo>(R"({"personal_space_info":{"used_size":100,"total_size":1000}})");
    ASSERT_TRUE(space);
    EXPECT_EQ(space->personal_space_info.total_size, 1000);
    // The same figures outside personal_space_info are not picked up, so the nesting is part of
    // the format.
    EXPECT_FALSE(parse_reply<UserRightsInfo>(R"({"used_size":100,"total_size":1000})"));

    // A null level reads as no value and does not fail the record; a negative expire does.
    auto vip = parse_reply<VipInfo>(R"({"identity":"member","level":null,"expire":5})");
    ASSERT_TRUE(vip);
    EXPECT_FALSE(vip->level);
    EXPECT_FALSE(parse_reply<VipInfo>(R"({"identity":"member","expire":-5})"));
}

TEST(AliyunRecords, SavedLoginRecord) {
    const AliyunDriveLoginInfo record{"a", "b", 100, 200};
    // Compares the exact bytes because a round trip alone would still pass if the writer and the
    // reader changed together, and records saved earlier would then no longer load.
    EXPECT_EQ(encode_aliyundrive_login_info(record),
              (std::vector<std::uint8_t>{0x94, 0xa1, 0x61, 0xa1, 0x62, 0x64, 0xcc, 0xc8}));
    auto back = read_aliyundrive_login_info(encode_aliyundrive_login_info(record));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, record);

    // Uses larger values than the record above: a 40-character string, a number beyond 32 bits and
    // one beyond 16 bits (70000 > 65535). A writer that cut any of them short would fail the
    // comparison.
    const AliyunDriveLoginInfo big{std::string(40, 'r'), "drive", 1ULL << 40, 70000};
    EXPECT_EQ(read_aliyundrive_login_info(encode_aliyundrive_login_info(big)), big);
}

// The id is cut at underscores: the first part is the drive, the second the file, and anything
// after a second underscore is dropped, so "d1_abc_tail" gives d1 and abc. Either part may be
// empty. An id without an underscore is an error.
TEST(AliyunRecords, EntryIds) {
    struct Case {
        std::string id;
        std::string drive;
        std::string file;
    };
    for (const auto& c : std::vector<Case>{{"d1_abc", "d1", "abc"},
                                           {"d1_abc_tail", "d1", "abc"},
                                           {"d1_", "d1", ""},
                                           {"_x", "", "x"},
                                           {"123_root", "123", "root"}}) {
        auto split = split_aliyundrive_id(c.id);
        ASSERT_TRUE(split) << c.id;
        EXPECT_EQ(split->first, c.drive) << c.id;
        EXPECT_EQ(split->second, c.file) << c.id;
    }
    auto bad = split_aliyundrive_id("noseparator");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "PermissionDenied invalid file_id");
}

// Reads the expiry, in Unix seconds, from the link's x-oss-expires parameter and converts it to a
// FILETIME. Whatever cannot be read gives no expiry instead of an error.
TEST(AliyunRecords, LinkExpiry) {
    const FileTime epoch = kUnixEpochFileTime;
    struct Case {
        std::string url;
        std::optional<FileTime> expiry;
    };
    // Values are percent-decoded first, so %2B7 becomes +7 and counts as 7. An unreadable value is
    // passed over and a later one used, as with "soon" and then 5. The parameter's name is
    // case-sensitive. Of the two largest numbers, the first fits 64 bits but overflows when scaled
    // to ticks; the second is one too big for 64 bits.
    const std::vector<Case> cases = {
        {"https://h/f?x-oss-expires=100", epoch + 100 * kFileTimeTicksPerSecond},
        {"https://h/f?a=1&x-oss-expires=%2B7", epoch + 7 * kFileTimeTicksPerSecond},
        {"https://h/f?x-oss-expires=soon&x-oss-expires=5", epoch + 5 * kFileTimeTicksPerSecond},
        {"https://h/f?X-Oss-Expires=100", std::nullopt},
        {"https://h/f?x-oss-expires=-1", std::nullopt},
        {"https://h/f?x-oss-expires=1.5", std::nullopt},
        {"https://h/f", std::nullopt},
        {"not a url", std::nullopt},
        // Beyond what a FILETIME holds: no expiry rather than a wrapped one.
        {"https://h/f?x-oss-expires=18446744073709551615", std::nullopt},
        {"https://h/f?x-oss-expires=18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(aliyundrive_link_expiry(c.url), c.expiry) << c.url;
}

// The first three texts name the same second: 16:30:15 at +08:00 is 08:30:15 UTC, and .123 adds
// 1230000 ticks of 100 ns. A text without a zone is refused because its instant would be
// ambiguous, and so is one with trailing characters.
TEST(AliyunRecords, DateTimes) {
    const FileTime at = kUnixEpochFileTime + 1714552215ULL * kFileTimeTicksPerSecond;
    EXPECT_EQ(parse_rfc3339("2024-05-01T08:30:15Z"), at);
    EXPECT_EQ(parse_rfc3339("2024-05-01T16:30:15+08:00"), at);
    EXPECT_EQ(parse_rfc3339("2024-05-01T08:30:15.123Z"), at + 1230000);
    EXPECT_EQ(parse_rfc3339("yesterday"), std::nullopt);
    EXPECT_EQ(parse_rfc3339("2024-05-01T08:30:15"), std::nullopt);
    EXPECT_EQ(parse_rfc3339("2024-05-01T08:30:15Zjunk"), std::nullopt);
}

// Settings out of range are pulled to the nearest limit, not rejected: 10 download threads become
// 6, a 100 KB read becomes 512 KB and 3 upload threads become 1.
TEST(AliyunRecords, DownloadSettings) {
    CloudAPIDownloaderConfig given;
    given.max_download_threads = 10;
    given.min_read_length_kb = 100;
    given.max_upload_threads = 3;
    auto stored = normalise_aliyundrive_downloader_config(given);
    EXPECT_EQ(stored.max_download_threads, 6);
    EXPECT_EQ(stored.min_read_length_kb, 512u);
    EXPECT_EQ(stored.max_upload_threads, 1);
    // Upload threads are capped at 1, not forced to 1, so 0 stays 0.
    given.max_upload_threads = 0;
    EXPECT_EQ(normalise_aliyundrive_downloader_config(given).max_upload_threads, 0);

    // Built without calling init, so the checks below see the defaults and the times derived from
    // the tokens alone. The 2592000 seconds used there are 30 days, the least distance expected
    // between the two expiry times.
    auto fresh = AliyunDriveOpenAPI::from_tokens("secret-access", "secret-refresh", -5, {"http://a", "http://r"});
    EXPECT_TRUE(fresh->downloader_config().force_ipv4);
    EXPECT_EQ(fresh->downloader_config().max_download_threads, 2);
    // A negative lifetime counts as 0: the token is due at once.
    EXPECT_LE(fresh->get_login_info().expires, fresh->get_login_info().refresh_token_expires - 2592000);
    // Both tokens contain "secret", so one search shows that neither of them ends up in the debug
    // text.
    const std::string debug = fresh->debug_text();
    EXPECT_TRUE(debug.starts_with("AliyunDriveOpenAPI { username: "));
    EXPECT_EQ(debug.find("secret"), std::string::npos);

    // Adding the largest 64-bit lifetime to the current time must not wrap round to a small
    // number. The access token therefore has to expire later than the refresh token.
    auto huge = AliyunDriveOpenAPI::from_tokens("a", "r", std::numeric_limits<std::int64_t>::max(), {});
    EXPECT_GT(huge->get_login_info().expires, huge->get_login_info().refresh_token_expires);
}

}  // namespace
}  // namespace cloudapi
