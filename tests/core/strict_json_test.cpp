/*
 * Pins down how JSON text is parsed, written back and read field by field. Parsing yields either
 * an ordered value or a CoreError, and the field readers take that value and check presence, type
 * and range before they convert. Errors are checked by kind and by text, so the wording of
 * messages is part of what these tests hold fixed. The tests share no state; each builds its own
 * input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kit/strict_json.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::OrderedJson;
using cloudapi::kit::dump_compact_json;
using cloudapi::kit::dump_pretty_json;
using cloudapi::kit::expect_record;
using cloudapi::kit::parse_strict_json;
using cloudapi::kit::read_optional;
using cloudapi::kit::read_or;
using cloudapi::kit::read_required;

namespace {

TEST(StrictJson, ParseAcceptsAndRefuses) {
    struct Case {
        std::string text;
        bool ok;
        std::string error_part;  // expected in the error text
    };
    // The third row guards against a duplicate check that remembers keys across objects: "k"
    // occurs twice, but in two separate objects. The trailing comma and the comment row show that
    // no relaxed JSON dialect is accepted.
    const std::vector<Case> cases = {
        {R"({"b":1,"a":[1,2,{"c":null}]})", true, ""},
        {"  [1, 2]\n\t ", true, ""},
        {R"({"a":{"k":1},"b":{"k":2}})", true, ""},  // same key in different objects
        {R"({"a":1,"a":2})", false, "duplicate key \"a\""},
        {R"({"x":{"a":1,"b":2,"a":3}})", false, "duplicate key \"a\""},
        {R"({"a":1} x)", false, "parse error"},
        {R"({"a":1}{})", false, "parse error"},
        {"", false, "parse error"},
        {R"({"a":1,})", false, "parse error"},
        {R"({"a":1} // c)", false, "parse error"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_strict_json(c.text);
        // Must be an ASSERT: the lines below call error(), which is valid only when the result
        // holds no value.
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(parsed.error().kind(), ErrorKind::JsonError) << c.text;
            EXPECT_NE(parsed.error().display().find(c.error_part), std::string::npos)
                << parsed.error().display();
        }
    }
}

TEST(StrictJson, KeepsKeyOrderAndValues) {
    // 18446744073709551615 is 2^64 - 1. It does not fit a signed 64-bit integer and would be
    // rounded if it passed through a double, so printing it back unchanged shows that it was kept
    // as an unsigned integer.
    auto parsed = parse_strict_json(R"({"z":1,"a":{"y":true,"b":"s"},"m":[1.5,-2,18446744073709551615]})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->dump(), R"({"z":1,"a":{"y":true,"b":"s"},"m":[1.5,-2,18446744073709551615]})");
    EXPECT_EQ((*parsed)["m"][2].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
}

TEST(StrictJson, ChosenKindAndDepthLimit) {
    // The second argument replaces the JsonError kind that the parser reports by default; the
    // message stays the same.
    auto dup = parse_strict_json(R"({"a":1,"a":1})", ErrorKind::InvalidData);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), CoreError(ErrorKind::InvalidData, "duplicate key \"a\""));

    // 128 nested arrays still parse and 100000 are refused with an ordinary error. Where between
    // the two the limit lies is not fixed here.
    EXPECT_TRUE(parse_strict_json(std::string(128, '[') + std::string(128, ']')));
    auto deep = parse_strict_json(std::string(100000, '[') + std::string(100000, ']'));
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().display().find("nesting"), std::string::npos);
}

TEST(StrictJson, PrettyAndCompactWriters) {
    // Keys are added as b, a, e and so on, out of alphabetical order, so a writer that sorted them
    // would fail both comparisons.
    OrderedJson v = OrderedJson::object();
    v["b"] = 1;
    v["a"] = OrderedJson::object();
    v["e"] = OrderedJson::array();
    v["l"] = {1, "x"};
    v["nan"] = std::nan("");
    v["inf"] = std::numeric_limits<double>::infinity();
    // A whole-number double has to be written as 1.0 and not 1, which keeps it a floating-point
    // number when the text is parsed again.
    v["f"] = 1.0;
    auto pretty = dump_pretty_json(v);
    ASSERT_TRUE(pretty);
    EXPECT_EQ(*pretty,
              "{\n"
              "  \"b\": 1,\n"
              "  \"a\": {},\n"
              "  \"e\": [],\n"
              "  \"l\": [\n"
              "    1,\n"
              "    \"x\"\n"
              "  ],\n"
              "  \"nan\": null,\n"
              "  \"inf\": null,\n"
              "  \"f\": 1.0\n"
              "}");
    EXPECT_EQ(*dump_compact_json(v),
              R"({"b":1,"a":{},"e":[],"l":[1,"x"],"nan":null,"inf":null,"f":1.0})");

    // The byte 0xff never occurs in UTF-8. The writer has to report it as an error value and
    // neither throw nor emit broken text.
    auto bad = dump_pretty_json(OrderedJson("\xff"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::JsonError);
}

TEST(StrictJson, IntegerReadersCheckKindAndRange) {
    struct Case {
        std::string json;
        bool ok;
        std::uint16_t value;
    };
    // 65535 is the largest 16-bit value and still reads; 70000 and -1 must fail instead of
    // wrapping. There is no conversion between types either: 3.0 is refused although it is whole,
    // and so is the quoted "5".
    const std::vector<Case> cases = {
        {"0", true, 0},       {"65535", true, 65535}, {"70000", false, 0}, {"-1", false, 0},
        {"1.5", false, 0},    {"3.0", false, 0},      {"\"5\"", false, 0}, {"true", false, 0},
        {"[]", false, 0},
    };
    for (const auto& c : cases) {
        auto record = parse_strict_json("{\"port\":" + c.json + "}");
        // The surrounding object parses for every row, so a failure further down comes from the
        // reader and not from the parser.
        ASSERT_TRUE(record) << c.json;
        auto port = read_required<std::uint16_t>(*record, "port");
        ASSERT_EQ(port.has_value(), c.ok) << c.json;
        if (c.ok) {
            EXPECT_EQ(*port, c.value);
        } else {
            EXPECT_EQ(port.error().kind(), ErrorKind::JsonError);
            // rfind with start position 0 can match only at the beginning, so a result of 0 means
            // that the message starts with this prefix, which names the field.
            EXPECT_EQ(port.error().display().rfind("json error port: expected ", 0), 0U)
                << port.error().display();
        }
    }
    // The values sit on type limits: a is the smallest signed 64-bit number, b the largest
    // unsigned one, and c is one below the smallest signed 8-bit number. Field b therefore fails
    // as int64_t yet reads exactly as uint64_t.
    auto record = *parse_strict_json(R"({"a":-9223372036854775808,"b":18446744073709551615,"c":-129})");
    EXPECT_EQ(*read_required<std::int64_t>(record, "a"), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(read_required<std::int64_t>(record, "b"));
    EXPECT_EQ(*read_required<std::uint64_t>(record, "b"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(read_required<std::int8_t>(record, "c"));
    EXPECT_EQ(read_required<std::int8_t>(record, "c").error().display(),
              "json error c: expected an integer from -128 to 127, got -129");
}

TEST(StrictJson, FieldReaders) {
    auto record = *parse_strict_json(
        R"({"name":"n","flag":true,"none":null,"ratio":2,"tags":["x","y"],"bad_tags":["x",1],"pw":"hunter2"})");
    EXPECT_EQ(*read_required<std::string>(record, "name"), "n");
    // The outer dereference opens the result and the optional inside tells whether the field had a
    // value. A null and an absent field both give nullopt, not an error.
    EXPECT_EQ(*read_optional<bool>(record, "flag"), std::optional<bool>(true));
    EXPECT_EQ(*read_optional<bool>(record, "none"), std::nullopt);
    EXPECT_EQ(*read_optional<bool>(record, "missing"), std::nullopt);
    EXPECT_EQ(*read_or<int>(record, "none", 7), 7);
    // An integer in the text is accepted where a double is asked for; the reverse, 3.0 for an
    // integer, is refused above.
    EXPECT_DOUBLE_EQ(*read_required<double>(record, "ratio"), 2.0);
    EXPECT_EQ(*read_required<std::vector<std::string>>(record, "tags"),
              (std::vector<std::string>{"x", "y"}));

    // The field is present but null, and a required read treats that as missing. The kind passed
    // in is used for the error.
    auto missing = read_required<int>(record, "none", ErrorKind::InvalidData);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), CoreError(ErrorKind::InvalidData, "missing field none"));
    auto wrong = read_required<bool>(record, "name");
    EXPECT_EQ(wrong.error().display(), "json error name: expected a boolean, got a string");
    // The error path includes the index of the offending element, here [1], because element 0 is a
    // valid string.
    auto element = read_required<std::vector<std::string>>(record, "bad_tags");
    EXPECT_EQ(element.error().display(), "json error bad_tags[1]: expected a string, got the number 1");
    // A text value never appears in an error.
    auto secret = read_required<int>(record, "pw");
    EXPECT_EQ(secret.error().display().find("hunter2"), std::string::npos);
}

TEST(StrictJson, RecordsAsObjectsOrArrays) {
    auto as_array = *parse_strict_json(R"(["n", 5])");
    auto as_object = *parse_strict_json(R"({"name":"n","size":5})");
    // The same calls run on both shapes. The last argument is the position used when the record is
    // an array, while an object is searched by name. Index 2 lies past the two-element array and
    // "extra" is absent from the object, so both give nullopt.
    for (const auto* record : {&as_array, &as_object}) {
        EXPECT_EQ(*read_required<std::string>(*record, "name", ErrorKind::JsonError, 0), "n");
        EXPECT_EQ(*read_required<int>(*record, "size", ErrorKind::JsonError, 1), 5);
        EXPECT_EQ(*read_optional<int>(*record, "extra", ErrorKind::JsonError, 2), std::nullopt);
    }
    EXPECT_TRUE(expect_record(as_object, "record"));
    EXPECT_FALSE(expect_record(as_array, "record"));
    // The third argument permits arrays; without it, only an object passes, as the line before
    // shows.
    EXPECT_TRUE(expect_record(as_array, "record", true));
    EXPECT_EQ(expect_record(OrderedJson(3), "record", false, ErrorKind::InvalidData).error(),
              CoreError(ErrorKind::InvalidData, "record: expected an object, got the number 3"));
}

}  // namespace
}  // namespace cloudapi
