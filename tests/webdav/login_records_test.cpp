// Saved login records read back from MessagePack: the array, map and bin
// forms, defaults and older forms, and the failure texts of bad bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storages/login_records.hpp"
#include "storages/webdav/login_info.hpp"
#include "kit/clock.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::FacilityError;
using cloudapi::kit::ManualClock;
using cloudapi::kit::Result;
using cloudapi::kit::ScopedClock;
using cloudapi::storages::AliyunDriveLoginInfo;
using cloudapi::storages::Cloud115LoginInfo;
using cloudapi::storages::Cloud115OpenLoginInfo;
using cloudapi::storages::Cloud123LoginInfo;
using cloudapi::storages::Cloud189LoginInfo;
using cloudapi::storages::GoogleDriveLoginInfo;
using cloudapi::storages::OneDriveLoginInfo;
using cloudapi::storages::TokenLoginInfo;
using cloudapi::storages::XunleiLoginInfo;
using cloudapi::storages::XunleiOpenLoginInfo;
using cloudapi::storages::current_unix_seconds;
using cloudapi::storages::read_115_login_info;
using cloudapi::storages::read_115open_login_info;
using cloudapi::storages::read_123_login_info;
using cloudapi::storages::read_189_login_info;
using cloudapi::storages::read_189_login_info_old;
using cloudapi::storages::read_aliyundrive_login_info;
using cloudapi::storages::read_google_drive_login_info;
using cloudapi::storages::read_onedrive_login_info;
using cloudapi::storages::read_refresh_token_login_info;
using cloudapi::storages::read_token_login_info;
using cloudapi::storages::read_xunlei_login_info;
using cloudapi::storages::read_xunlei_open_login_info;
using cloudapi::storages::webdav::WebDavLoginInfo;
using cloudapi::storages::webdav::debug_text;
using cloudapi::storages::webdav::encode_webdav_login_info;
using cloudapi::storages::webdav::read_webdav_login_info;

namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// The library picks the shortest encoding for each value and packs an object's pairs sorted by
// key, not in the order written. A test that needs a certain marker, such as an integer key or a
// wide integer, has to spell out the bytes itself.
Bytes pack(const json& value) { return json::to_msgpack(value); }

// An inner brace such as {0x02} is a vector holding that one byte, not two zero bytes, because
// braces prefer the initializer-list constructor.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The kind check does not stop the test, so the text is still returned and compared. A payload
// that is no FacilityError gives an empty text, which then fails against the expected one.
std::string failure(const CoreError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::MessagePackError);
    const auto* facility = std::get_if<FacilityError>(&error.payload());
    return facility ? facility->text : "";
}

// A read that succeeds by mistake yields "<read>", so the comparison fails with a readable
// difference instead of touching an error that does not exist.
template <class T>
std::string failure_of(const Result<T>& result) {
    if (result) return "<read>";
    return failure(result.error());
}

// Installs a clock frozen at a known time for the defaults.
class LoginRecords : public ::testing::Test {
protected:
    // The order of these three members matters, since they are initialised from top to bottom: the
    // clock, then the scope that installs it, then the reading taken from it. With now_ first, the
    // expected defaults would come from whichever clock was in place before.
    ManualClock manual_;
    ScopedClock scoped_{manual_};
    std::uint64_t now_ = current_unix_seconds();
};

TEST_F(LoginRecords, RecordsWithoutRequiredFieldsReadFromEmptyForms) {
    // The packed array is the single byte 0x90 and the packed object 0x80. The third form is a bin
    // 8 value of length 0, which must count as a record with no fields given.
    for (const Bytes& empty : {pack(json::array()), pack(json::object()), Bytes{0xc4, 0x00}}) {
        EXPECT_EQ(read_123_login_info(empty), (Cloud123LoginInfo{"", "", now_}));
        EXPECT_EQ(read_token_login_info(empty), (TokenLoginInfo{"", "", now_}));
        EXPECT_EQ(read_xunlei_login_info(empty), (XunleiLoginInfo{"", now_}));
        EXPECT_EQ(read_115open_login_info(empty), (Cloud115OpenLoginInfo{"", "", now_}));
    }
}

TEST_F(LoginRecords, ArrayMapAndPositionKeysReadAlike) {
    const Cloud115OpenLoginInfo expected{"acc", "ref", 1000};
    EXPECT_EQ(read_115open_login_info(pack(json::array({"acc", "ref", 1000}))), expected);
    // The keys are deliberately not in field order, and packing sorts them to access_token,
    // expires, refresh_token. Matching must therefore go by name, not by the order of arrival.
    EXPECT_EQ(read_115open_login_info(
                  pack(json{{"expires", 1000}, {"refresh_token", "ref"}, {"access_token", "acc"}})),
              expected);
    // {0: "acc", 1: "ref", 2: 1000, 3: [nested]} with integer keys; 3 is unlisted.
    const Bytes by_position = concat({{0x84, 0x00}, pack("acc"), {0x01}, pack("ref"), {0x02},
                                      pack(1000), {0x03}, pack(json::array({json::array({1})}))});
    // The header 0x84 announces four pairs, so the reader has to step over the nested array under
    // key 3 as a whole to reach the end of the map.
    EXPECT_EQ(read_115open_login_info(by_position), expected);
    // A uint 64 key holding a position.
    const Bytes wide_key = concat({{0x81, 0xcf, 0, 0, 0, 0, 0, 0, 0, 1}, pack("ref")});
    // Marker 0xcf is followed by eight big-endian bytes, here the value 1, so "ref" lands in the
    // second field. The first and third fields are absent and take their defaults, "" and now_.
    EXPECT_EQ(read_115open_login_info(wide_key), (Cloud115OpenLoginInfo{"", "ref", now_}));
}

TEST_F(LoginRecords, OlderFormsAreTriedAndConverted) {
    EXPECT_EQ(read_onedrive_login_info(pack(json::array({"tok", 55}))), (OneDriveLoginInfo{"tok", 55}));
    EXPECT_EQ(read_onedrive_login_info(pack(json::array({"tok"}))), (OneDriveLoginInfo{"tok", now_}));
    EXPECT_EQ(read_onedrive_login_info(pack(json::object())), (OneDriveLoginInfo{"", now_}));
    // An unlisted key is skipped, so a map holding nothing else gives the same record as an empty
    // one.
    EXPECT_EQ(read_onedrive_login_info(pack(json{{"other", 1}})), (OneDriveLoginInfo{"", now_}));

    EXPECT_EQ(read_google_drive_login_info(pack(json::object())), (GoogleDriveLoginInfo{}));
    EXPECT_EQ(read_google_drive_login_info(pack(json::array())), (GoogleDriveLoginInfo{}));
    // A nil in an optional place reads as no value, not as an error.
    EXPECT_EQ(read_google_drive_login_info(pack(json::array({"r", "id", nullptr}))),
              (GoogleDriveLoginInfo{"r", "id", std::nullopt}));

    // The four older elements fill the first four fields in order, with nil becoming an empty
    // optional. The fields that this form lacks become empty optionals or empty strings.
    EXPECT_EQ(read_189_login_info(pack(json::array({"u", nullptr, "sk", "ss"}))),
              (Cloud189LoginInfo{"u", std::nullopt, "sk", "ss", std::nullopt, std::nullopt, "", ""}));
    // Seven elements fit neither form; the older form's failure is reported.
    EXPECT_EQ(failure_of(read_189_login_info(pack(json::array({"u", "p", "sk", "ss", "f", "g", "a"})))),
              "array had incorrect length, expected 4");
    // Too few elements are reported with a length and the struct's name, while too many, as in the
    // case above, give just the expected length.
    EXPECT_EQ(failure_of(read_189_login_info_old(pack(json::array({"u", "p", "sk"})))),
              "invalid length 3, expected struct LoginInfoOld with 4 elements");
}

TEST_F(LoginRecords, OptionalAndDefaultFields) {
    // The password is left out and must read as an empty optional. The value of the last key
    // appears nowhere in the expected record, which shows that this key is dropped as unlisted.
    const json map189 = {{"user_name", "u"}, {"session_key", "sk"}, {"session_secret", "ss"},
                         {"access_token", "a"}, {"refresh_token", "r"},
                         {"family_session_secret", "not the real key"}};
    EXPECT_EQ(read_189_login_info(pack(map189)),
              (Cloud189LoginInfo{"u", std::nullopt, "sk", "ss", std::nullopt, std::nullopt, "a", "r"}));
    // Both times missing from the two-element array default to the frozen clock's reading.
    EXPECT_EQ(read_aliyundrive_login_info(pack(json::array({"r", "drive"}))),
              (AliyunDriveLoginInfo{"r", "drive", now_, now_}));
    // The text says length 1 although the array holds nothing, so the number is not the count of
    // elements found. Callers compare the exact text, so keep it when changing the reader.
    EXPECT_EQ(failure_of(read_aliyundrive_login_info(pack(json::array()))),
              "invalid length 1, expected struct LoginInfo with 4 elements");
    // Byte strings are accepted both as a bin value and as an array of numbers from 0 to 255. The
    // fourth element is absent and reads as empty.
    EXPECT_EQ(read_115_login_info(pack(json::array({json::binary({1, 2}), "uid", json::array({0, 255})}))),
              (Cloud115LoginInfo{{1, 2}, "uid", {0, 255}, {}}));
    // This is the largest 64-bit unsigned value, which would not survive a detour through a signed
    // integer or a double.
    EXPECT_EQ(read_xunlei_open_login_info(pack(json::array({"r", "a", 18446744073709551615ULL}))),
              (XunleiOpenLoginInfo{"r", "a", 18446744073709551615ULL}));
    // A text given as a bin holding UTF-8; extra bytes after the record.
    Bytes bin_text = concat({{0x93, 0xc4, 0x01, 'r'}, pack("a"), pack(7), {0xc1, 0xff}});
    // The header 0x93 announces three elements, and reading stops after the 7. The 0xc1 that
    // follows is a reserved marker and would fail the read if it were looked at.
    EXPECT_EQ(read_xunlei_open_login_info(bin_text), (XunleiOpenLoginInfo{"r", "a", 7}));
}

// The read is kept as a function so that it runs inside the loop, under the trace that names its
// case, rather than while the table is built.
struct BadRecord {
    const char* what;
    std::function<std::string()> read;
    std::string text;
};

TEST_F(LoginRecords, BadBytesFailWithTheirTexts) {
    // Hand-written bytes place each fault exactly. In 0x91 0xa5 'a' 'b' an array of one element
    // holds a string of five declared bytes with two present. In 0x93 0xa0 0xa0 0xd0 0xff two
    // empty strings come before an int 8 of -1, so the fault sits in the number. A bin record is
    // read as a sequence of its bytes, which is why 0xc4 0x01 0x05 complains of integer 5 where a
    // string belongs.
    const std::vector<BadRecord> cases = {
        {"empty bytes", [] { return failure_of(read_onedrive_login_info(Bytes{})); },
         "IO error while reading marker: failed to fill whole buffer"},
        {"length runs past the end", [] { return failure_of(read_123_login_info(Bytes{0xdc, 0x00})); },
         "IO error while reading data: failed to fill whole buffer"},
        {"string runs past the end",
         [] { return failure_of(read_123_login_info(Bytes{0x91, 0xa5, 'a', 'b'})); },
         "IO error while reading data: unexpected end of file"},
        {"reserved marker", [] { return failure_of(read_123_login_info(Bytes{0xc1})); },
         "wrong msgpack marker Reserved"},
        {"not a record", [] { return failure_of(read_123_login_info(pack(5))); },
         "invalid type: integer `5`, expected struct LoginInfo"},
        {"string record, content hidden", [] { return failure_of(read_123_login_info(pack("secret"))); },
         "invalid type: string, expected struct LoginInfo"},
        {"older form's name", [] { return failure_of(read_refresh_token_login_info(pack(true))); },
         "invalid type: boolean `true`, expected struct LoginInfoOld"},
        {"float record", [] { return failure_of(read_123_login_info(pack(1.0))); },
         "invalid type: floating point `1.0`, expected struct LoginInfo"},
        {"int 8 key", [] { return failure_of(read_123_login_info(concat({{0x81, 0xd0, 0x00}, pack(0)}))); },
         "invalid type: integer `0`, expected field identifier"},
        {"nil key", [] { return failure_of(read_123_login_info(Bytes{0x81, 0xc0, 0x00})); },
         "invalid type: unit value, expected field identifier"},
        {"duplicate field", [] {
             // The first key names the field and the second gives its position, 2, so both mean
             // expires. A reserved marker stands where the second value would be: the duplicate
             // must be noticed before that value is read, or the text would be the marker's.
             return failure_of(read_123_login_info(concat({{0x82}, pack("expires"), pack(1), {0x02}, {0xc1}})));
         },
         "duplicate field `expires`"},
        {"missing field", [] { return failure_of(read_xunlei_open_login_info(pack(json{{"access_token", "a"}}))); },
         "missing field `refresh_token`"},
        {"array too long", [] { return failure_of(read_123_login_info(pack(json::array({"a", "r", 1, 2})))); },
         "array had incorrect length, expected 3"},
        {"text holding a number", [] { return failure_of(read_123_login_info(pack(json::array({5})))); },
         "invalid type: integer `5`, expected a string"},
        {"non-empty bin record", [] { return failure_of(read_123_login_info(Bytes{0xc4, 0x01, 0x05})); },
         "invalid type: integer `5`, expected a string"},
        {"invalid UTF-8 str", [] { return failure_of(read_123_login_info(Bytes{0x91, 0xa3, 'a', 0xff, 'b'})); },
         "string found to be invalid utf8: invalid utf-8 sequence from index 1"},
        {"invalid UTF-8 bin", [] { return failure_of(read_123_login_info(Bytes{0x91, 0xc4, 0x01, 0xff})); },
         "invalid value: byte array, expected a string"},
        {"number holding nil", [] { return failure_of(read_123_login_info(pack(json::array({"a", "r", nullptr})))); },
         "invalid type: unit value, expected u64"},
        {"negative number", [] { return failure_of(read_123_login_info(Bytes{0x93, 0xa0, 0xa0, 0xd0, 0xff})); },
         "invalid value: integer `-1`, expected u64"},
        {"number holding a string", [] { return failure_of(read_123_login_info(pack(json::array({"a", "r", "9"})))); },
         "wrong msgpack marker FixStr(1)"},
        {"byte string holding text", [] { return failure_of(read_115_login_info(pack(json::array({"c"})))); },
         "invalid type: string, expected a sequence"},
        {"byte above 255", [] { return failure_of(read_115_login_info(pack(json::array({json::array({256})})))); },
         "invalid value: integer `256`, expected u8"},
        {"webdav record lacks the password",
         [] { return failure_of(read_webdav_login_info(pack(json::array({"http://h", "u"})))); },
         "invalid length 2, expected struct LoginInfo with 3 elements"},
    };
    // A wrong text does not end the loop, so one run shows each case that differs, labelled with
    // its description.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.read(), c.text);
    }
}

// An unlisted key whose value nests `levels` arrays (the record's own map
// counting as one more level).
Bytes nested(std::size_t levels) {
    // For two levels the bytes are 0x81, the key "other", 0x91, 0x91, 0xc0: a map of one pair, two
    // arrays of one element each, and a nil in the innermost.
    Bytes out = concat({{0x81}, pack("other")});
    out.insert(out.end(), levels, 0x91);
    out.push_back(0xc0);
    return out;
}

TEST_F(LoginRecords, NestingBudget) {
    // With the record's map, 1023 arrays make 1024 levels, which is refused, and 1022 make 1023,
    // which still reads. The two lines pin the limit from both sides, and it applies even to a
    // value that is merely skipped.
    EXPECT_EQ(failure_of(read_123_login_info(nested(1023))), "depth limit exceeded");
    EXPECT_TRUE(read_123_login_info(nested(1022)));
}

TEST_F(LoginRecords, WebDavRecordRoundTripsWithShortestStringHeaders) {
    // The lengths sit on the borders between header sizes: 31 is the longest string with a
    // one-byte header, 32 needs two bytes, and 256 no longer fits a one-byte length and needs
    // three.
    const WebDavLoginInfo record{std::string(31, 'a'), std::string(32, 'b'), std::string(256, 'c')};
    const Bytes bytes = encode_webdav_login_info(record);
    // The sum is 326: the array header, then header and content of each string. It stops the test
    // on a mismatch because the lines below index into the bytes.
    ASSERT_EQ(bytes.size(), 1u + 1 + 31 + 2 + 32 + 3 + 256);
    EXPECT_EQ(bytes[0], 0x93);
    EXPECT_EQ(bytes[1], 0xa0 | 31);
    // Byte 0 is the array header, byte 1 the first string's header and bytes 2 to 32 its content,
    // so the second header starts at 33. Its two bytes and 32 characters end at 66, which puts the
    // third header at 67.
    EXPECT_EQ(bytes[33], 0xd9);
    EXPECT_EQ(bytes[67], 0xda);
    EXPECT_EQ(read_webdav_login_info(bytes), record);
    EXPECT_EQ(read_webdav_login_info(pack(json{{"password", "p"}, {"username", "u"}, {"server_url", "s"}})),
              (WebDavLoginInfo{"s", "u", "p"}));
    // Debug text may end up in logs, so the password must not appear in it.
    EXPECT_EQ(debug_text(WebDavLoginInfo{"http://h", "u", "secret"}).find("secret"), std::string::npos);
}

}  // namespace
}  // namespace cloudapi
