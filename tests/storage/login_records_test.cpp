// The MessagePack form of saved login records: array and map forms, integer
// keys, defaults, and malformed bytes with their texts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/login_records.hpp"
#include "util/clock.hpp"

namespace cloudapi::api {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Checks that login records are encoded as MessagePack arrays, decode from arrays and from maps,
// and fail with exact texts on malformed bytes. Inputs come from pack, which turns a JSON value
// into bytes, from int_key_map for maps that JSON cannot express, or from raw byte lists. Decoded
// results are compared with whole records or field by field. Failures go through as_void, so that
// decoders of different records share one table, and then through error_text.
Bytes pack(const json& value) { return json::to_msgpack(value); }

// A map whose keys are MessagePack integers (which JSON cannot express):
// writes the map head, then each key and value as given.
Bytes int_key_map(const std::vector<std::pair<Bytes, json>>& members) {
    // The map head holds the member count in its low four bits, so at most 15 members fit. Four
    // members give 0x84, while 16 would give 0x90, the head of an empty array.
    Bytes out{static_cast<std::uint8_t>(0x80 | members.size())};
    // Members are written in the given order and repeated keys are kept, which a JSON object could
    // not do; the case with uid twice relies on this.
    for (const auto& [key, value] : members) {
        out.insert(out.end(), key.begin(), key.end());
        const Bytes v = pack(value);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// A value up to 0x7f is its own MessagePack encoding. Anything larger would be read as another
// marker: 0x80 is an empty map.
Bytes key(std::uint8_t fixint) { return {fixint}; }
// The marker 0xcd announces a 16-bit unsigned integer, high byte first, so 1 becomes cd 00 01.
// This gives a small key in a wider form than it needs.
Bytes key_u16(std::uint16_t v) { return {0xcd, static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
Bytes key_text(const std::string& text) { return pack(json(text)); }

// The kind check does not stop the test, so the text is still compared afterwards. Another payload
// type gives an empty text, which matches no text expected in this file.
std::string error_text(const CoreError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::MessagePackError);
    const auto* facility = std::get_if<FacilityError>(&error.payload());
    return facility ? facility->text : "";
}

// The cast drops fractions of a second, so two readings may be equal and comparisons with them
// must include the bounds.
std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          clock().system_now().time_since_epoch())
                                          .count());
}

TEST(LoginRecords, WrittenAsArraysInDeclarationOrder) {
    EXPECT_EQ(encode_login_record(Cloud115LoginInfo{"c", "u", "s", "k"}),
              pack(json::array({"c", "u", "s", "k"})));
    // An absent optional still takes its slot as nil. Elements are known by position alone, so
    // leaving one out would shift all fields after it.
    EXPECT_EQ(encode_login_record(
                  Cloud189LoginInfo{"n", std::nullopt, "sk", "ss", "fk", std::nullopt, "a", "r"}),
              pack(json::array({"n", nullptr, "sk", "ss", "fk", nullptr, "a", "r"})));
    // Here 0x93 heads an array of three, 0xa1 a one-byte string, and 1000 is 0x03e8 behind the
    // 16-bit marker 0xcd.
    EXPECT_EQ(encode_login_record(Cloud115OpenLoginInfo{"a", "r", 1000}),
              (Bytes{0x93, 0xa1, 'a', 0xa1, 'r', 0xcd, 0x03, 0xe8}));
    // A record with a single field is still wrapped in an array, headed by 0x91.
    EXPECT_EQ(encode_login_record(OneDriveLoginInfoOld{"t"}), (Bytes{0x91, 0xa1, 't'}));
}

TEST(LoginRecords, RoundTrips) {
    // Every field has a different value, so a mix-up of two fields in only the encoder or the
    // decoder would show.
    const Cloud189LoginInfo full{"n", "pw", "sk", "ss", "fk", "fs", "a", "r"};
    EXPECT_EQ(decode_cloud189_login_info(encode_login_record(full)), full);
    const Cloud115LoginInfo web{"c", "u", "s", ""};
    EXPECT_EQ(decode_cloud115_login_info(encode_login_record(web)), web);
    // This is 2^64 - 1, the largest expiry the field can hold. It would not survive a detour
    // through a signed integer or a double.
    const Cloud115OpenLoginInfo open{"a", "r", 18446744073709551615ull};
    EXPECT_EQ(decode_cloud115_open_login_info(encode_login_record(open)), open);
}

TEST(LoginRecords, Cloud115OpenForms) {
    EXPECT_EQ(decode_cloud115_open_login_info(pack(json::array({"acc", "ref", 1000}))),
              (Cloud115OpenLoginInfo{"acc", "ref", 1000}));
    // Integer keys read like positions; an unknown position is skipped with its value.
    EXPECT_EQ(decode_cloud115_open_login_info(int_key_map({{key(0), "acc"},
                                                           {key(7), json::array({1, 2})},
                                                           {key_u16(1), "ref"},
                                                           {key(2), 1000}})),
              (Cloud115OpenLoginInfo{"acc", "ref", 1000}));
    // An unknown text key is skipped with its value, just like an unknown position. The two tokens
    // are missing and come back as empty strings, not as an error.
    EXPECT_EQ(decode_cloud115_open_login_info(int_key_map({{key_text("other"), "x"},
                                                           {key_text("expires"), 5}})),
              (Cloud115OpenLoginInfo{"", "", 5}));

    // A missing expiry is the current time.
    const std::uint64_t before = now_seconds();
    auto from_map =
        decode_cloud115_open_login_info(pack(json{{"refresh_token", "r"}, {"access_token", "a"}}));
    ASSERT_TRUE(from_map) << from_map.error().display();
    EXPECT_EQ(from_map->access_token, "a");
    EXPECT_EQ(from_map->refresh_token, "r");
    // The default is taken at some moment during decoding, so it is held between a reading before
    // and one after. An exact comparison would fail whenever the second changed in between.
    EXPECT_GE(from_map->expires, before);
    EXPECT_LE(from_map->expires, now_seconds());
    // This record accepts an array that stops early: the fields without an element get the same
    // defaults as fields missing from a map.
    auto short_array = decode_cloud115_open_login_info(pack(json::array({"a"})));
    ASSERT_TRUE(short_array);
    EXPECT_EQ(short_array->refresh_token, "");
    EXPECT_GE(short_array->expires, before);
}

TEST(LoginRecords, Cloud189Forms) {
    // The three optional fields are left out and must come back as nullopt. A missing session_key,
    // by contrast, is an error in the table of malformed input.
    auto without_password = decode_cloud189_login_info(pack(json{
        {"user_name", "n"}, {"session_key", "sk"}, {"session_secret", "ss"},
        {"access_token", "a"}, {"refresh_token", "r"}}));
    ASSERT_TRUE(without_password) << without_password.error().display();
    EXPECT_EQ(*without_password,
              (Cloud189LoginInfo{"n", std::nullopt, "sk", "ss", std::nullopt, std::nullopt, "a",
                                 "r"}));
    // Position 1 is an explicit nil and position 4 is not there at all; both must give nullopt.
    EXPECT_EQ(decode_cloud189_login_info(int_key_map({{key(0), "n"}, {key(1), nullptr},
                                                      {key(2), "sk"}, {key(3), "ss"},
                                                      {key(5), "fs"}, {key(6), "a"},
                                                      {key(7), "r"}})),
              (Cloud189LoginInfo{"n", std::nullopt, "sk", "ss", std::nullopt, "fs", "a", "r"}));
}

TEST(LoginRecords, Cloud115WebAndOneDriveForms) {
    // Only the fourth element may be left out, and it then reads as an empty string; an array of
    // two is refused.
    EXPECT_EQ(decode_cloud115_login_info(pack(json::array({"c", "u", "s"}))),
              (Cloud115LoginInfo{"c", "u", "s", ""}));
    // nlohmann::json writes object keys in sorted order, here cid, seid, uid. That differs from
    // the field order, so members must be matched by name and not by place.
    EXPECT_EQ(decode_cloud115_login_info(pack(json{{"seid", "s"}, {"cid", "c"}, {"uid", "u"}})),
              (Cloud115LoginInfo{"c", "u", "s", ""}));
    EXPECT_EQ(decode_onedrive_login_info_old(pack(json::array())), OneDriveLoginInfoOld{});
    EXPECT_EQ(decode_onedrive_login_info_old(pack(json{{"refresh_token", "t"}})),
              OneDriveLoginInfoOld{"t"});
}

// One input that must fail. The decoder call is wrapped in a function so that rows can use
// different record types, and text is the message without the prefix that display() adds.
struct Malformed {
    const char* what;
    std::function<Result<void>()> decode;
    std::string text;
};

// Drops the decoded value and keeps the error unchanged, which gives all decoders the one return
// type that Malformed needs.
template <class T>
Result<void> as_void(Result<T> r) {
    if (r) return {};
    return std::unexpected(r.error());
}

TEST(LoginRecords, MalformedBytesFailWithTheReaderText) {
    const std::vector<Malformed> cases = {
        {"integer instead of a record", [] { return as_void(decode_cloud115_login_info(Bytes{0x05})); },
         "invalid type: integer `5`, expected struct LoginInfo"},
        {"negative integer", [] { return as_void(decode_cloud115_login_info(Bytes{0xff})); },
         "invalid type: integer `-1`, expected struct LoginInfo"},
        {"nil", [] { return as_void(decode_cloud115_login_info(Bytes{0xc0})); },
         "invalid type: unit value, expected struct LoginInfo"},
        {"boolean", [] { return as_void(decode_onedrive_login_info_old(Bytes{0xc3})); },
         "invalid type: boolean `true`, expected struct LoginInfoOld"},
        {"float", [] { return as_void(decode_cloud115_login_info(pack(json(1.5)))); },
         "invalid type: floating point `1.5`, expected struct LoginInfo"},
        {"string, content not shown",
         [] { return as_void(decode_cloud115_login_info(pack(json("secret")))); },
         "invalid type: string, expected struct LoginInfo"},
        {"byte string", [] { return as_void(decode_cloud115_login_info(Bytes{0xc4, 0x01, 0x00})); },
         "invalid type: byte array, expected struct LoginInfo"},
        {"115 web array of two",
         [] { return as_void(decode_cloud115_login_info(pack(json::array({"c", "u"})))); },
         "invalid length 2, expected struct LoginInfo with 4 elements"},
        {"115 web array of five",
         [] {
             // The text names the full count of four, although an array of three is accepted too.
             return as_void(decode_cloud115_login_info(pack(json::array({"1", "2", "3", "4", "5"}))));
         },
         "invalid length 5, expected struct LoginInfo with 4 elements"},
        {"189 array of seven",
         [] {
             // The optional slots are filled with nil and only the last element is missing, yet
             // the array is refused.
             return as_void(decode_cloud189_login_info(
                 pack(json::array({"n", nullptr, "sk", "ss", nullptr, nullptr, "a"}))));
         },
         "invalid length 7, expected struct LoginInfo with 8 elements"},
        {"OneDrive array of two",
         [] { return as_void(decode_onedrive_login_info_old(pack(json::array({"a", "b"})))); },
         "invalid length 2, expected struct LoginInfoOld with 1 element"},
        {"189 map without session_key",
         [] {
             return as_void(decode_cloud189_login_info(pack(json{{"user_name", "n"},
                                                                 {"session_secret", "ss"},
                                                                 {"access_token", "a"},
                                                                 {"refresh_token", "r"}})));
         },
         "missing field `session_key`"},
        {"boolean key",
         [] {
             // The head 0x81 announces one member, 0xc3 is the key true, and the value is a valid
             // string, so only the key can cause the error.
             return as_void(decode_cloud115_login_info(Bytes{0x81, 0xc3, 0xa1, 'x'}));
         },
         "invalid type: boolean `true`, expected field identifier"},
        {"negative key",
         [] { return as_void(decode_cloud115_login_info(Bytes{0x81, 0xff, 0xa1, 'x'})); },
         "invalid type: integer `-1`, expected field identifier"},
        {"nil key", [] { return as_void(decode_cloud115_open_login_info(Bytes{0x81, 0xc0, 0x01})); },
         "invalid type: unit value, expected field identifier"},
        {"float key",
         [] {
             // The marker 0xca starts a 32-bit float, high byte first: 3f c0 00 00 is 1.5. The
             // last byte is the member's value.
             return as_void(decode_cloud115_open_login_info(
                 Bytes{0x81, 0xca, 0x3f, 0xc0, 0x00, 0x00, 0x01}));
         },
         "invalid type: floating point `1.5`, expected field identifier"},
        {"uid twice",
         [] {
             // The second uid is given as position 1. Duplicates are therefore found by the field
             // a key stands for, not by comparing the keys' bytes.
             return as_void(decode_cloud115_login_info(int_key_map(
                 {{key_text("cid"), "c"}, {key_text("uid"), "u"}, {key(1), "u2"}})));
         },
         "duplicate field `uid`"},
        {"text where an integer belongs",
         [] { return as_void(decode_cloud115_open_login_info(pack(json::array({"a", "r", "9"})))); },
         "invalid type: string, expected u64"},
        {"integer where a text belongs",
         [] { return as_void(decode_cloud115_login_info(pack(json::array({"c", 5, "s"})))); },
         "invalid type: integer `5`, expected a string"},
        {"nil for a required text",
         [] { return as_void(decode_cloud115_login_info(pack(json::array({"c", "u", nullptr})))); },
         "invalid type: unit value, expected a string"},
        {"negative expiry",
         [] { return as_void(decode_cloud115_open_login_info(pack(json::array({"a", "r", -3})))); },
         "invalid value: integer `-3`, expected u64"},
        {"input ends inside a string",
         [] { return as_void(decode_cloud115_login_info(Bytes{0x93, 0xa5, 'a', 'b'})); },
         "failed to fill whole buffer"},
        {"input ends before the elements",
         [] { return as_void(decode_cloud115_login_info(Bytes{0x93, 0xa1, 'c'})); },
         "failed to fill whole buffer"},
        {"empty input", [] { return as_void(decode_cloud115_login_info(Bytes{})); },
         "failed to fill whole buffer"},
        {"reserved marker", [] { return as_void(decode_cloud115_login_info(Bytes{0xc1})); },
         "invalid MessagePack marker 0xc1"},
        {"trailing bytes",
         [] {
             // These three elements already form a valid record, so the added nil is the only
             // reason to fail.
             Bytes b = pack(json::array({"c", "u", "s"}));
             b.push_back(0xc0);
             return as_void(decode_cloud115_login_info(b));
         },
         "trailing bytes after the record"},
        {"invalid UTF-8",
         [] { return as_void(decode_cloud115_login_info(Bytes{0x93, 0xa1, 0xff, 0xa1, 'u', 0xa1, 's'})); },
         "invalid utf-8 sequence in field `cid`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = c.decode();
        // Reading error() from a result that holds a value is not allowed, so the test must end
        // here if decoding succeeds; later rows are then not run.
        ASSERT_FALSE(result);
        EXPECT_EQ(error_text(result.error()), c.text);
        EXPECT_EQ(result.error().display(), "message pack error " + c.text);
    }
}

TEST(LoginRecords, SkippedValuesNestedTooDeeplyFail) {
    // A map with one member whose five-letter key, other, belongs to no field, so the nested value
    // after it is skipped instead of decoded.
    Bytes deep{0x81, 0xa5, 'o', 't', 'h', 'e', 'r'};
    // Each 0x91 opens an array whose one element is the next, making 1100 levels around the final
    // nil. The bytes are well formed, so only the depth can make this fail.
    deep.insert(deep.end(), 1100, 0x91);
    deep.push_back(0xc0);
    const auto result = decode_cloud115_open_login_info(deep);
    ASSERT_FALSE(result);
    EXPECT_EQ(error_text(result.error()), "depth limit exceeded");

    Bytes shallow{0x81, 0xa5, 'o', 't', 'h', 'e', 'r'};
    // The same shape with 100 levels must still pass, so the limit may not be set so low that
    // moderately nested unknown values are refused.
    shallow.insert(shallow.end(), 100, 0x91);
    shallow.push_back(0xc0);
    EXPECT_TRUE(decode_cloud115_open_login_info(shallow));
}

}  // namespace
}  // namespace cloudapi::api
