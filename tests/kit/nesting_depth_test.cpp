// The nesting measure that keeps deep texts away from recursive parsers:
// what counts as a level in JSON and TOML, what does not (brackets inside
// strings and comments, dots of numbers), and where the limit is passed.
#include <gtest/gtest.h>

#include <string>

#include "kit/nesting_depth.hpp"

namespace {

using cloudapi::kit::json_nesting_beyond;
using cloudapi::kit::toml_nesting_beyond;

// Builds all the openings, then all the closings: 3 levels of "[" and "]" give "[[[]]]", and 0
// levels give an empty text.
std::string nested(std::size_t levels, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += open;
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text;
}

struct NestingCase {
    const char* what;
    std::string text;
    // The answer expected for a limit of 4, which both tables pass to the measure.
    bool too_deep;
};

// The limit itself is still allowed: 4 open arrays pass and 5 do not. What counts is how many are
// open at once, so "[[][][][][][][]]" stays at 2 however many pairs it holds.
TEST(NestingDepth, JsonCountsArraysAndObjectsOutsideStrings) {
    const NestingCase cases[] = {
        {"flat object", R"({"md5":"abc","sha1":"[[[[["})", false},
        {"at the limit", nested(4, "[", "]"), false},
        {"one past", nested(5, "[", "]"), true},
        {"objects", R"({"a":{"b":{"c":{"d":{"e":1}}}}})", true},
        {"escaped quote keeps the string open", R"(["\"[[[[[[[["])", false},
        {"unclosed string", R"(["[[[[[[[[)", false},
        {"closed levels do not add up", "[[][][][][][][]]", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_nesting_beyond(c.text, 4).has_value(), c.too_deep) << c.what;
    }
    EXPECT_FALSE(json_nesting_beyond(nested(128, "[", "]")));
    // A million levels would take as many nested calls in a recursive parser; the measure has to
    // report them without failing itself.
    EXPECT_TRUE(json_nesting_beyond(nested(1'000'000, "[", "]")));
}

// Names in a header count together with those of the keys below it: under [a.b.c] the key x stays
// within 4, while d.e.f passes it. The next header starts the count afresh. In the last case four
// brackets are open at once, exactly the limit, so the plain keys b and c add no level of their
// own.
TEST(NestingDepth, TomlCountsArraysInlineTablesHeadersAndDottedKeys) {
    const NestingCase cases[] = {
        {"settings file", "[webconfig]\nhttp_port = 19798 # [[[[[[\nname = \"[[[[[[\"\n", false},
        {"float and dotted value", "a = 1.5\nb = 3.14159\nc = \"x.y.z.w.v\"\n", false},
        {"arrays at the limit", "a = " + nested(4, "[", "]") + "\n", false},
        {"arrays one past", "a = " + nested(5, "[", "]") + "\n", true},
        {"inline tables", "a = {b = {c = {d = {e = {f = 1}}}}}\n", true},
        {"dotted key", "a.b.c.d.e.f = 1\n", true},
        {"dotted header and key", "[a.b.c]\nd.e.f = 1\n", true},
        {"header resets with the next", "[a.b.c]\nx = 1\n[d]\ne.f = 1\n", false},
        {"array of tables", "[[a.b]]\nc = 1\n", false},
        {"literal strings", "a = '[[[[[[[['\nb = '''\n[[[[[[\n'''\n", false},
        {"multi-line basic string", "a = \"\"\"\n{{{{{{{{\n\"\"\"\n", false},
        {"quoted dotted key", "\"a.b.c.d.e.f\" = 1\n", false},
        {"array of inline tables", "a = [{b = [{c = 1}]}]\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toml_nesting_beyond(c.text, 4).has_value(), c.too_deep) << c.what;
    }
    const std::string deep = "x = " + nested(100'000, "[", "]") + "\n";
    const auto place = toml_nesting_beyond(deep);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->line, 1u);
    // Columns count from 1. "x = " fills the first 4, so the 129th bracket stands at column 133:
    // the default limit is 128, and the place reported is the first bracket beyond it.
    EXPECT_EQ(place->column, 4u + 129u);
}

}  // namespace
