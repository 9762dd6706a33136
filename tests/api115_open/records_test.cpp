// The reading rules of 115 replies: the envelope, the error bodies, the
// lenient member readers and the listing, account and folder records.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storages/api115_common/file_list.hpp"
#include "storages/api115_common/lenient_fields.hpp"
#include "storages/api115_common/record_reader.hpp"
#include "storages/api115_open/open_records.hpp"
#include "storages/api115_open/reply_envelope.hpp"
#include "http_client/redact.hpp"

namespace cloudapi {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::FileTime;
using cloudapi::kit::OrderedJson;
using cloudapi::kit::Result;
using cloudapi::kit::fail;
using cloudapi::kit::kFileTimeTicksPerSecond;
using cloudapi::kit::kUnixEpochFileTime;
using cloudapi::storages::api115_open::CommonResponse;
using cloudapi::storages::api115_open::OpenError;
using cloudapi::storages::api115_open::any_value;
using cloudapi::storages::api115_open::deserialize_common_response;
using cloudapi::storages::api115_open::parse_115open_error;
using cloudapi::storages::api115_open::read_auth_device_code_result;
using cloudapi::storages::api115_open::read_create_folder_result;
using cloudapi::storages::api115_open::read_device_code_to_token_data;
using cloudapi::storages::api115_open::read_file_list;
using cloudapi::storages::api115_open::read_folder_detail_properties;
using cloudapi::storages::api115_open::read_get_access_token_result;
using cloudapi::storages::api115_open::read_qr_code_status;
using cloudapi::storages::api115_open::read_user_info;

namespace {

using namespace cloudapi::storages::api115_open;
using storages::api115_common::read_reply_text;

// Checks how replies are read at three levels: the envelope around a reply, single fields with the
// JSON types they accept, and whole records. Nearly all of it is tables, where a row holds a JSON
// text and what reading it must give, and a loop reads the rows in turn with the text as trace, so
// that a failure names its row. Rows that read stand next to close variants with a member missing
// or of another type, so a reader that becomes stricter or looser shows up as a single row. The
// tests need no account, clock or network and share no changing state.
constexpr FileTime kEpoch = kUnixEpochFileTime;

// Takes the data member as it is through any_value, so a refusal comes from the envelope's own
// rules and not from those of a record inside it.
Result<CommonResponse<OrderedJson>> envelope_of(const std::string& text) {
    return deserialize_common_response<OrderedJson>(text, any_value);
}

TEST(Cloud115OpenEnvelope, ReadsOrRefusesAsAWhole) {
    struct Case {
        std::string text;
        bool reads;
        bool state = false;
        // False both when data is missing and when it is null, since the reader treats the two
        // alike.
        bool has_data = false;
    };
    // state is a boolean or an integer, of which 1 reads as true and 0, 2 and -1 as false; the
    // text "1" and the fraction 1.0 are refused. code is required and must fit a signed 32-bit
    // integer, so 2147483648, one above the highest, fails. Unknown members are skipped, but a
    // repeated member or text after the object spoils the reply. An array is read by position and
    // needs exactly four elements, with state and code first.
    const std::vector<Case> cases = {
        {R"({"state":1,"code":0})", true, true, false},
        {R"({"state":0,"code":0})", true, false},
        {R"({"state":2,"code":0})", true, false},
        {R"({"state":-1,"code":0})", true, false},
        {R"({"state":true,"code":0,"message":null,"data":null})", true, true, false},
        {R"({"state":true,"code":0,"data":{"x":1},"extra":[1,{"a":[]}]})", true, true, true},
        {R"({"state":"1","code":0})", false},
        {R"({"state":1.0,"code":0})", false},
        {R"({"state":true})", false},
        {R"({"code":0})", false},
        {R"({"state":true,"code":"0"})", false},
        {R"({"state":true,"code":2147483648})", false},
        {R"({"state":true,"state":true,"code":0})", false},
        {R"({"state":true,"code":0} x)", false},
        {R"([true,0,null,null])", true, true, false},
        {R"([true,0,null])", false},
        {R"([true,0,null,null,1])", false},
        {"", false},
        {"<html>busy</html>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto envelope = envelope_of(c.text);
        // Has to stop the test on a mismatch, because the lines below read either the error or the
        // value, and only one of them exists.
        ASSERT_EQ(envelope.has_value(), c.reads);
        if (!c.reads) {
            EXPECT_EQ(envelope.error().kind(), ErrorKind::InvalidJsonString);
            // A short reply is quoted whole, with its secrets masked.
            EXPECT_EQ(envelope.error().message(), http_client::redact_text(c.text));
            // A refused reply has no envelope to look into; its other columns just keep their
            // defaults.
            continue;
        }
        EXPECT_EQ(envelope->state, c.state);
        EXPECT_EQ(envelope->data.has_value(), c.has_data);
    }
}

TEST(Cloud115OpenEnvelope, ErrorBodiesInTheirOrder) {
    struct Case {
        std::string text;
        std::optional<OpenError> error;
    };
    // The pair code and message wins over errno and error, so a body with both gives code 1. The
    // members may also have their types swapped: a code of "abc" with a message of 7 reads as
    // error 7 with the text abc, and the array ["m",5] likewise as 5 and m. A code without a text
    // is not taken for an error body, so {"code":10001} fails to parse.
    const std::vector<Case> cases = {
        {R"({"code":10001,"message":"x"})", OpenError{10001, "x"}},
        {R"({"errno":20,"error":"y"})", OpenError{20, "y"}},
        {R"({"code":"abc","message":7})", OpenError{7, "abc"}},
        {R"({"code":10001})", std::nullopt},
        {R"({"code":1,"message":"m","errno":2,"error":"e"})", OpenError{1, "m"}},
        {R"(["m",5])", OpenError{5, "m"}},
        {"<html></html>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto error = parse_115open_error(c.text);
        // An empty expectation means that the text is not recognised as an error body, so the
        // parse itself has to fail.
        if (!c.error) {
            ASSERT_FALSE(error);
            // Quoted as a redacted excerpt (a lone "code" may be a one-time code).
            EXPECT_EQ(error.error().display(), "invalid json string " + http_client::redact_text(c.text));
            continue;
        }
        ASSERT_TRUE(error) << error.error().display();
        EXPECT_EQ(*error, *c.error);
    }
}

TEST(Cloud115Fields, StringOrNumber) {
    struct Case {
        std::string json;
        std::optional<std::uint64_t> value;
        // Left empty where a row expects a failure without fixing its wording.
        std::string failure = {};
    };
    // A string may start with a plus sign and may go up to 18446744073709551615, the highest
    // unsigned 64-bit value; one more is refused and does not wrap. An empty string, a lone sign,
    // a minus or a leading space is refused. A bare JSON number must be a whole number that is not
    // negative, which is a different failure from a wrong type such as true or null.
    const std::vector<Case> cases = {
        {"12", 12},
        {R"("12")", 12},
        {R"("+12")", 12},
        {R"("18446744073709551615")", 18446744073709551615ULL},
        {R"("18446744073709551616")", std::nullopt},
        {R"("-12")", std::nullopt},
        {R"("")", std::nullopt},
        {R"("+")", std::nullopt},
        {R"(" 12")", std::nullopt},
        {"-12", std::nullopt, "Invalid number"},
        {"1.5", std::nullopt, "Invalid number"},
        {"true", std::nullopt, "wrong type"},
        {"null", std::nullopt, "wrong type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto value = storages::api115_common::deserialize_string_or_number(OrderedJson::parse(c.json));
        ASSERT_EQ(value.has_value(), c.value.has_value());
        if (c.value) {
            EXPECT_EQ(*value, *c.value);
        }
        // Looks for the text inside the message, so other words may stand around it.
        if (!c.failure.empty()) {
            EXPECT_NE(value.error().display().find(c.failure), std::string::npos);
        }
    }
}

TEST(Cloud115Fields, Times) {
    // 1704164645 seconds are 19724 days and 11045 seconds, so the time of day is 3 h 4 min 5 s.
    const FileTime instant = kEpoch + 1704164645ULL * kFileTimeTicksPerSecond;  // 2024-01-02T03:04:05Z
    struct Case {
        std::string json;
        // The three readers share this signature, so rows with different rules fit in one table.
        Result<FileTime> (*reader)(const OrderedJson&);
        std::optional<FileTime> value;
    };
    // The readers do not stand in for one another: the first wants a date with a zone, the second
    // a whole JSON number, the third a string with a decimal number. Hence "0" fails with the
    // second and reads with the third, while a bare 1 fails with the third.
    const auto datetime = storages::api115_common::deserialize_datetime_string;
    const auto seconds = storages::api115_common::deserialize_timestamp_seconds;
    const auto text = storages::api115_common::deserialize_timestamp_seconds_text;
    // 11:04:05 at +08:00 and 22:04:05 of the day before at −05:00 are both 03:04:05 UTC; the minus
    // in that second row is the Unicode sign, not a hyphen, and must stay so. Lower-case t and z
    // and a space between date and time are accepted, a missing zone or an offset of 24 hours is
    // not. Half a second is 5000000 ticks, so the text "1.5" lands 15000000 ticks after the epoch.
    // Ten decimals are too many, and -99999999999 lies further back than a FileTime can reach.
    const std::vector<Case> cases = {
        {R"("2024-01-02T03:04:05Z")", datetime, instant},
        {R"("2024-01-02 11:04:05+08:00")", datetime, instant},
        {R"("2024-01-02t03:04:05z")", datetime, instant},
        {R"("2024-01-01T22:04:05−05:00")", datetime, instant},
        {R"("2024-01-02T03:04:05.5Z")", datetime, instant + 5000000},
        {R"("2024-01-02T03:04:05")", datetime, std::nullopt},
        {R"("2024-01-02")", datetime, std::nullopt},
        {R"("2024-01-02T03:04:05+24:00")", datetime, std::nullopt},
        {"1704164645", datetime, std::nullopt},
        {"0", seconds, kEpoch},
        {"-1", seconds, kEpoch - kFileTimeTicksPerSecond},
        {R"("0")", seconds, std::nullopt},
        {"1.5", seconds, std::nullopt},
        {R"("0")", text, kEpoch},
        {R"("1.5")", text, kEpoch + 15000000},
        {R"("-1")", text, kEpoch - 10000000},
        {R"("+1")", text, kEpoch + 10000000},
        {R"("1.1234567891")", text, std::nullopt},
        {R"("1.2.3")", text, std::nullopt},
        {R"("1.")", text, std::nullopt},
        {"1", text, std::nullopt},
        {R"("-99999999999")", text, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto value = c.reader(OrderedJson::parse(c.json));
        ASSERT_EQ(value.has_value(), c.value.has_value());
        if (c.value) {
            EXPECT_EQ(*value, *c.value);
        }
    }
}

// Builds an entry with the members the listing needs and closes the object after extra. That text
// must therefore start with its own comma, as in ,"fs":1.5 and may be empty.
std::string item_json(const std::string& extra = "") {
    return R"({"fid":"11","pid":"0","fc":"1","fn":"a**b.txt","pc":"pc1","upt":100,"uet":200,"uppt":300)" + extra +
           "}";
}

TEST(Cloud115Records, FileListPages) {
    struct Case {
        std::string text;
        bool reads;
    };
    // count is required, while cid may be missing or null but otherwise has to be a number: 5
    // reads and "12" does not. Within an entry fid is a string and upt a number, and neither
    // accepts the other type; fs may be a fraction but not a string. A page whose state is false
    // still reads, so callers have to look at state themselves.
    const std::vector<Case> cases = {
        {R"({"data":[],"count":0,"state":true})", true},
        {R"({"data":[],"count":0,"state":true,"cid":null})", true},
        {R"({"data":[],"state":true})", false},
        {R"({"data":[],"count":0,"state":true,"cid":"12"})", false},
        {R"({"data":[)" + item_json() + R"(],"count":1,"state":false,"cid":5})", true},
        {R"({"data":[)" + item_json(R"(,"fs":1.5)") + R"(],"count":1,"state":true})", true},
        {R"({"data":[)" + item_json(R"(,"fs":"1")") + R"(],"count":1,"state":true})", false},
        {R"({"data":[{"fid":"1","pid":"0","fc":"1","fn":"x","pc":"p","upt":"1","uet":2,"uppt":3}],"count":1,"state":true})",
         false},
        {R"({"data":[{"fid":1,"pid":"0","fc":"1","fn":"x","pc":"p","upt":1,"uet":2,"uppt":3}],"count":1,"state":true})",
         false},
        {R"({"data":[{"fid":"1","pid":"0","fc":"1","fn":"x","pc":"p","uet":2,"uppt":3}],"count":1,"state":true})",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // One entry that does not read makes the whole page fail; it is not skipped.
        EXPECT_EQ(read_reply_text(c.text, read_file_list).has_value(), c.reads);
    }
}

TEST(Cloud115Records, SearchFolderAndAccountRecords) {
    struct Case {
        std::string text;
        bool reads;
        // The lambdas below capture nothing and so convert to this pointer. Each reduces its own
        // record type to a bool, which lets four kinds of record share one table.
        Result<bool> (*read)(const std::string&);
    };
    auto search = [](const std::string& text) -> Result<bool> {
        auto got = read_reply_text(text, storages::api115_common::read_search_result_list);
        // The error is passed on unchanged, because the loop checks its kind.
        if (!got) return fail(got.error());
        return true;
    };
    auto folder = [](const std::string& text) -> Result<bool> {
        auto got = read_reply_text(text, read_folder_detail_properties);
        if (!got) return fail(got.error());
        return true;
    };
    auto created = [](const std::string& text) -> Result<bool> {
        auto got = read_reply_text(text, read_create_folder_result);
        if (!got) return fail(got.error());
        return true;
    };
    auto user = [](const std::string& text) -> Result<bool> {
        auto got = read_reply_text(text, read_user_info);
        if (!got) return fail(got.error());
        return true;
    };
    // Left without its closing brace, so that a row can add file_size before it closes the object.
    const std::string hit =
        R"({"file_id":"1","parent_id":"0","file_category":"1","pick_code":"p","file_name":"n","user_ptime":"5","user_utime":"6")";
    // Mixes a fraction with whole numbers, as both are valid sizes here.
    const std::string space = R"("rt_space_info":{"all_total":{"size":1.5},"all_remain":{"size":0},"all_use":{"size":1}})";
    // The same sort of value has other types from record to record. A search hit has its times and
    // file_size as strings, where the listing above wants numbers. A folder's count and
    // folder_count may be a number or a string of digits, but -5 fails, and its size must be a
    // string. Its paths may be missing, null or an array, but not an object. An account needs
    // vip_info with a numeric expire, while user_name may be missing or null, and a size given as
    // a string fails.
    const std::vector<Case> cases = {
        {R"({"state":true,"count":1,"data":[)" + hit + "}]}", true, search},
        {R"({"state":true,"count":1,"data":[)" + hit + R"(,"file_size":"12"}]})", true, search},
        {R"({"state":true,"count":1,"data":[)" + hit + R"(,"file_size":12}]})", false, search},
        {R"({"state":true,"count":1,"data":[{"file_id":"1","parent_id":"0","file_category":"1","pick_code":"p","file_name":"n","user_ptime":5,"user_utime":"6"}]})",
         false, search},
        {R"({"count":5,"size":"1GB","folder_count":"2","is_mark":"0"})", true, folder},
        {R"({"count":"5","size":"1GB","folder_count":2,"is_mark":"0","paths":null})", true, folder},
        {R"({"count":-5,"size":"1GB","folder_count":2,"is_mark":"0"})", false, folder},
        {R"({"count":5,"size":1,"folder_count":2,"is_mark":"0"})", false, folder},
        {R"({"count":5,"size":"1","folder_count":2,"is_mark":"0","paths":{}})", false, folder},
        {R"({"count":5,"size":"1","folder_count":2,"is_mark":"0","paths":[{"file_id":"0","file_name":"root"}]})", true,
         folder},
        {R"({"file_id":"9","file_name":"new"})", true, created},
        {R"({"file_id":9,"file_name":"new"})", false, created},
        {R"({"user_id":7,)" + space + R"(,"vip_info":{"level_name":"VIP","expire":0}})", true, user},
        {R"({"user_id":7,"user_name":null,)" + space + R"(,"vip_info":{"level_name":"VIP","expire":0}})", true, user},
        {R"({"user_id":7,)" + space + R"(})", false, user},
        {R"({"user_id":7,)" + space + R"(,"vip_info":{"level_name":"VIP","expire":"0"}})", false, user},
        {R"({"user_id":7,"rt_space_info":{"all_total":{"size":"1"},"all_remain":{"size":0},"all_use":{"size":1}},"vip_info":{"level_name":"V","expire":0}})",
         false, user},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = c.read(c.text);
        EXPECT_EQ(got.has_value(), c.reads);
        if (!got) {
            // Valid JSON with a member missing or of the wrong type gives the same kind of error
            // as text that is not JSON at all.
            EXPECT_EQ(got.error().kind(), ErrorKind::InvalidJsonString);
        }
    }
}

TEST(Cloud115Records, TokenAndSignInRecords) {
    EXPECT_TRUE(read_reply_text(R"({"access_token":"a","refresh_token":"b","expires_in":3600})",
                                read_device_code_to_token_data));
    // The lifetime cannot be negative, so -1 makes the whole record fail.
    EXPECT_FALSE(read_reply_text(R"({"access_token":"a","refresh_token":"b","expires_in":-1})",
                                 read_device_code_to_token_data));
    // An access token on its own is not enough for this record.
    EXPECT_FALSE(read_reply_text(R"({"access_token":"a"})", read_get_access_token_result));
    // A null data member still lets the record read and leaves data empty. The same text without
    // errno is refused further down, so errno must be present even when it is 0.
    auto device = read_reply_text(R"({"state":1,"code":0,"message":"","error":"","errno":0,"data":null})",
                                  read_auth_device_code_result);
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->data);
    EXPECT_FALSE(read_reply_text(R"({"state":1,"code":0,"message":"","error":"","data":null})",
                                 read_auth_device_code_result));
    auto status = read_reply_text(R"({"state":1,"code":0,"message":"","data":{"status":1,"version":"1"}})",
                                  read_qr_code_status);
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->data);
    // msg may be missing from the status, in contrast to version, whose absence makes the last
    // reply fail.
    EXPECT_FALSE(status->data->msg);
    EXPECT_FALSE(read_reply_text(R"({"state":1,"code":0,"message":"","data":{"status":1}})", read_qr_code_status));
}

}  // namespace
}  // namespace cloudapi
