/*
 * Checks the debug text forms of strings, optionals and maps. debug_quoted is tested first because
 * its escaping shows up again inside the optional and map forms. The tests are independent and
 * compare whole output strings.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/text_forms.hpp"

namespace cloudapi {

using cloudapi::kit::debug_map;
using cloudapi::kit::debug_optional;
using cloudapi::kit::debug_quoted;

namespace {

TEST(TextForms, DebugQuotedEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
        {std::string("nul\0x", 5), "\"nul\\u{0}x\""},
        {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
        {"\xc2\x85", "\"\\u{85}\""},                    // C1 control NEL
        {"caf\xc3\xa9 \xe2\x89\xa0 \xe4\xb8\xad", "\"caf\xc3\xa9 \xe2\x89\xa0 \xe4\xb8\xad\""},
        {"\xff" "a", "\"\\x{ff}a\""},                   // not UTF-8
        {"\xc0\xaf", "\"\\x{c0}\\x{af}\""},             // overlong "/"
        {"\xed\xa0\x80", "\"\\x{ed}\\x{a0}\\x{80}\""},  // surrogate
        {"\xe2\x89", "\"\\x{e2}\\x{89}\""},             // cut short
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(debug_quoted(in), out);
    }
}

TEST(TextForms, OptionalAndMapForms) {
    EXPECT_EQ(debug_optional(std::optional<std::string>("a\"")), "Some(\"a\\\"\")");
    EXPECT_EQ(debug_optional(std::optional<std::string>()), "None");
    EXPECT_EQ(debug_optional(std::optional<int>(-3)), "Some(-3)");
    EXPECT_EQ(debug_optional(std::optional<std::uint64_t>()), "None");
    EXPECT_EQ(debug_optional(std::optional<bool>(true)), "Some(true)");
    // The result of a custom formatter goes in as it is, without quotes.
    EXPECT_EQ(debug_optional(std::optional<int>(7), [](int v) { return "#" + std::to_string(v); }),
              "Some(#7)");

    EXPECT_EQ(debug_map(std::map<std::string, std::string>{}), "{}");
    EXPECT_EQ(debug_map(std::map<std::string, std::string>{{"k2", "v2"}, {"k", "v"}}),
              "{\"k\": \"v\", \"k2\": \"v2\"}");
    // A vector of pairs keeps its own order, z before a, so debug_map follows iteration order and
    // does not sort.
    std::vector<std::pair<std::string, std::string>> ordered = {{"z", "1"}, {"a", "q\""}};
    EXPECT_EQ(debug_map(ordered), "{\"z\": \"1\", \"a\": \"q\\\"\"}");
}

}  // namespace
}  // namespace cloudapi
