/*
 * Checks how settings from environment variables are turned into numbers, texts and switches. Most
 * tests feed the pure parsers with tables of text, where nullopt means the text is not acceptable.
 * The EnvText tests go through the real environment, where a value is read once, kept for the
 * process and replaced by the caller's default if it cannot be used. Because of that cache, each
 * test there uses variable names of its own.
 */
#include "kit/env_tunables.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cloudapi {

using cloudapi::kit::env_fractional;
using cloudapi::kit::env_text;
using cloudapi::kit::env_unsigned;
using cloudapi::kit::is_valid_utf8;
using cloudapi::kit::local_root_path_from;
using cloudapi::kit::parse_fractional_tunable;
using cloudapi::kit::parse_unsigned_tunable;
using cloudapi::kit::run_after_start_from;

namespace {

TEST(UnsignedTunable, ParsesOnlyPlainDecimals) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> expected;
    };
    // Accepted is one optional plus sign followed by digits up to the end of the text. Nothing is
    // trimmed, and a minus is refused even for zero. 4294967295 is the largest 32-bit value; one
    // more gives nullopt instead of wrapping to 0.
    const std::vector<Case> cases = {
        {"64", 64},
        {"+64", 64},
        {"0", 0},
        {"+0", 0},
        {"007", 7},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {" 64", std::nullopt},
        {"64 ", std::nullopt},
        {"6 4", std::nullopt},
        {"6.4", std::nullopt},
        {"64.", std::nullopt},
        {"0x40", std::nullopt},
        {"1e3", std::nullopt},
        {"abc", std::nullopt},
        {"+-1", std::nullopt},
        {"\t1", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_unsigned_tunable<std::uint32_t>(c.text), c.expected) << '"' << c.text << '"';
}

TEST(UnsignedTunable, RangeFollowsTheType) {
    // The expected value is written as the same narrow type, so the limit tested is that of the
    // template argument: 255 fits in eight bits and 256 does not.
    EXPECT_EQ(parse_unsigned_tunable<std::uint8_t>("255"), std::uint8_t{255});
    EXPECT_EQ(parse_unsigned_tunable<std::uint8_t>("256"), std::nullopt);
    EXPECT_EQ(parse_unsigned_tunable<std::uint64_t>("18446744073709551615"),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(parse_unsigned_tunable<std::uint64_t>("18446744073709551616"), std::nullopt);
}

TEST(FractionalTunable, ParsesDecimalFloatingPointForms) {
    struct Case {
        std::string text;
        std::optional<double> expected;
    };
    // Digits are needed on at least one side of the point, so ".5" and "5." pass but "." does not.
    // An exponent needs digits as well. Too large a number, such as 1e999, gives nullopt rather
    // than infinity.
    const std::vector<Case> cases = {
        {"2.5", 2.5},   {"+2.5", 2.5},   {"-2.5", -2.5}, {"3", 3.0},        {".5", 0.5},
        {"5.", 5.0},    {"1e3", 1000.0}, {"1E-2", 0.01}, {"+1.5e+2", 150.0}, {"abc", std::nullopt},
        {"", std::nullopt},     {".", std::nullopt},    {"+", std::nullopt},
        {"1e", std::nullopt},   {"e5", std::nullopt},   {" 2.5", std::nullopt},
        {"2.5 ", std::nullopt}, {"0x1p3", std::nullopt}, {"inf", std::nullopt},
        {"nan", std::nullopt},  {"1e999", std::nullopt}, {"1,5", std::nullopt},
    };
    // The doubles are compared exactly, so "1E-2" has to round to the same value as the literal
    // 0.01.
    for (const auto& c : cases)
        EXPECT_EQ(parse_fractional_tunable(c.text), c.expected) << '"' << c.text << '"';
}

TEST(Utf8Check, RejectsMalformedSequences) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Well-formed bytes are not enough. C0 AF would decode to 0x2F, which has a one-byte form, and
    // F4 90 80 80 would decode to 0x110000, one past the last code point.
    const std::vector<Case> cases = {
        {"plain", true},
        {"caf\xC3\xA9", true},
        {"\xE2\x89\xA0", true},          // U+2260
        {"\xF0\x9F\x98\x80", true},      // U+1F600
        {"\xC3", false},                 // truncated
        {"\xC0\xAF", false},             // overlong "/"
        {"\xE0\x80\xAF", false},         // overlong "/"
        {"\xED\xA0\x80", false},         // lone surrogate U+D800
        {"\xF4\x90\x80\x80", false},     // above U+10FFFF
        {"\x80", false},                 // stray continuation byte
        {"\xFF", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(EnvText, IsReadOnceAndCached) {
    ::setenv("TAVRIN_TEST_CACHED", "first", 1);
    // This first call fixes the value for the rest of the process; the setenv that follows must
    // have no effect on the next read.
    EXPECT_EQ(env_text("TAVRIN_TEST_CACHED"), std::optional<std::string>("first"));
    ::setenv("TAVRIN_TEST_CACHED", "second", 1);
    EXPECT_EQ(env_text("TAVRIN_TEST_CACHED"), std::optional<std::string>("first"));

    // Being unset is remembered too, so a variable that is set after the first query stays
    // invisible.
    EXPECT_EQ(env_text("TAVRIN_TEST_NEVER_SET"), std::nullopt);
    ::setenv("TAVRIN_TEST_NEVER_SET", "late", 1);
    EXPECT_EQ(env_text("TAVRIN_TEST_NEVER_SET"), std::nullopt);
}

TEST(EnvText, InvalidUtf8CountsAsUnset) {
    ::setenv("TAVRIN_TEST_BAD_TEXT", "a\xED\xA0\x80z", 1);
    // The bytes in the middle encode a surrogate. The value is rejected as a whole, not repaired
    // or cut at the bad place.
    EXPECT_EQ(env_text("TAVRIN_TEST_BAD_TEXT"), std::nullopt);
    ::setenv("TAVRIN_TEST_BAD_NUMBER", "\xFF", 1);
    // The numeric reader gets its text under the same rule, so bad bytes lead to the default of 7.
    EXPECT_EQ(env_unsigned<std::uint32_t>("TAVRIN_TEST_BAD_NUMBER", 7u), 7u);
}

TEST(EnvText, NumericTunablesFallBackToTheirDefault) {
    ::setenv("TAVRIN_TEST_INT_GOOD", "+64", 1);
    ::setenv("TAVRIN_TEST_INT_BAD", "-1", 1);
    ::setenv("TAVRIN_TEST_INT_EMPTY", "", 1);
    ::setenv("TAVRIN_TEST_FRAC_GOOD", "2.5", 1);
    ::setenv("TAVRIN_TEST_FRAC_BAD", "abc", 1);
    // The defaults differ from the values in the variables, which shows which of the two was
    // returned. "-1" gives 8, not a wrapped 4294967295, and an empty value counts like an unset
    // one.
    EXPECT_EQ(env_unsigned<std::uint32_t>("TAVRIN_TEST_INT_GOOD", 8u), 64u);
    EXPECT_EQ(env_unsigned<std::uint32_t>("TAVRIN_TEST_INT_BAD", 8u), 8u);
    EXPECT_EQ(env_unsigned<std::uint32_t>("TAVRIN_TEST_INT_EMPTY", 8u), 8u);
    EXPECT_EQ(env_unsigned<std::uint32_t>("TAVRIN_TEST_INT_UNSET", 8u), 8u);
    EXPECT_EQ(env_fractional("TAVRIN_TEST_FRAC_GOOD", 1.0), 2.5);
    EXPECT_EQ(env_fractional("TAVRIN_TEST_FRAC_BAD", 1.0), 1.0);
}

TEST(LocalRootPath, DropsTrailingSlashesOnly) {
    struct Case {
        std::optional<std::string> raw;
        std::optional<std::string> expected;
    };
    // Only forward slashes are removed, as many as there are at the end, so the backslash form
    // stays as it is. A path of nothing but slashes becomes an empty string, which still differs
    // from nullopt, the unset case.
    const std::vector<Case> cases = {
        {"D:/share///", "D:/share"},
        {"D:\\share\\", "D:\\share\\"},
        {"/", ""},
        {"///", ""},
        {"/srv/data", "/srv/data"},
        {"", ""},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(local_root_path_from(c.raw), c.expected) << c.raw.value_or("<unset>");
}

TEST(RunAfterStart, OnlyTheExactWordTrueSwitchesItOn) {
    struct Case {
        std::optional<std::string> raw;
        bool expected;
    };
    // The text is compared as it stands, without trimming or folding of case, so "True" and "true
    // " leave the switch off just like an unset variable.
    const std::vector<Case> cases = {
        {"true", true},   {"True", false},  {"TRUE", false}, {"1", false},
        {"yes", false},   {"true ", false}, {" true", false}, {"", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run_after_start_from(c.raw), c.expected) << c.raw.value_or("<unset>");
}

}  // namespace
}  // namespace cloudapi
