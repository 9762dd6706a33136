/*
 * Checks the text of a single log line: its stamp, its level, the escaping of control characters
 * and the coloured variant. All functions here are pure, with time and offset passed in, so each
 * result can be compared as an exact string. The plain line serves as the reference, and the
 * coloured one has to equal it once its colour codes are removed.
 */
#include "kit/logging/line_format.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log_test_support.hpp"

namespace cloudapi::kit::logging {
namespace {

using testing::utc;
using namespace std::chrono_literals;

TEST(LineFormat, TimestampIsLocalTimeWithMilliseconds) {
    struct Case {
        std::chrono::system_clock::time_point time;
        std::chrono::seconds offset;
        std::string expected;
    };
    // The offset is added before the date is split, so it can change day, month or year. 23:30 on
    // 28 February 2024 plus 5:30 is 05:00 on the 29th. Fractions are cut, not rounded: 999999
    // microseconds show as .999 and do not tip into the next second.
    const std::vector<Case> cases = {
        {utc(2025, 3, 7, 14, 5, 9, 42), 0s, "2025-03-07 14:05:09.042"},
        {utc(2025, 3, 7, 23, 59, 59, 999), 1h, "2025-03-08 00:59:59.999"},
        {utc(2025, 3, 8, 0, 0, 0, 0), -5h, "2025-03-07 19:00:00.000"},
        {utc(2024, 2, 28, 23, 30, 0, 5), 5h + 30min, "2024-02-29 05:00:00.005"},
        {utc(2025, 12, 31, 23, 0, 0) + 999999us, 2h, "2026-01-01 01:00:00.999"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_timestamp(c.time, c.offset), c.expected);
}

TEST(LineFormat, PlainLineHasStampLevelTargetAndMessage) {
    const auto time = utc(2025, 3, 7, 14, 5, 9, 42);
    struct Case {
        Level level;
        std::string expected;
    };
    // Levels are padded on the left to five characters, so INFO and WARN get a second space and
    // the targets line up.
    const std::vector<Case> cases = {
        {Level::Trace, "2025-03-07 14:05:09.042 TRACE cloudapi::fs: hello\n"},
        {Level::Debug, "2025-03-07 14:05:09.042 DEBUG cloudapi::fs: hello\n"},
        {Level::Info, "2025-03-07 14:05:09.042  INFO cloudapi::fs: hello\n"},
        {Level::Warn, "2025-03-07 14:05:09.042  WARN cloudapi::fs: hello\n"},
        {Level::Error, "2025-03-07 14:05:09.042 ERROR cloudapi::fs: hello\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_line(time, 0s, c.level, "cloudapi::fs", "hello"), c.expected);
}

TEST(LineFormat, ControlCharactersFromOutsideAreEscaped) {
    const auto time = utc(2025, 3, 7, 14, 5, 9, 42);
    struct Case {
        std::string message;
        std::string written;
    };
    // Escape, bell, carriage return and delete become visible text, while newline and tab stay. C2
    // 9B is U+009B, which terminals may take as the start of a control sequence, so it is escaped
    // too; C2 A0 lies just beyond that range and is kept. The literal is split before "31m"
    // because the hex escape would otherwise swallow the digits.
    const std::vector<Case> cases = {
        {"name \x1b[2Jgone", "name \\u{1b}[2Jgone"},
        {"csi \xC2\x9b" "31m", "csi \\u{9b}31m"},
        {"bell\a cr\r del\x7f", "bell\\u{7} cr\\u{d} del\\u{7f}"},
        {"two\nlines\tand tab", "two\nlines\tand tab"},
        {"caf\xC3\xA9 \xC2\xA0", "caf\xC3\xA9 \xC2\xA0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_line(time, 0s, Level::Info, "cloudapi::fs", c.message),
                  "2025-03-07 14:05:09.042  INFO cloudapi::fs: " + c.written + "\n");
        const std::string coloured =
            format_colored_line(time, 0s, Level::Info, "cloudapi::fs", c.message);
        // Searching for the message together with the newline also demands that no colour code
        // stands between them.
        EXPECT_NE(coloured.find(c.written + "\n"), std::string::npos) << coloured;
    }
}

TEST(LineFormat, ColouredLineCarriesTheSameTextPlusAnsiCodes) {
    const auto time = utc(2025, 3, 7, 14, 5, 9, 42);
    std::string coloured = format_colored_line(time, 0s, Level::Warn, "tavrin", "careful");
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);

    std::string stripped;
    for (std::size_t i = 0; i < coloured.size(); ++i) {
        if (coloured[i] == '\x1b') {
            // Jumps to the 'm' that ends a colour code; the loop's own increment then steps past
            // it. The message has no escape character of its own, so whatever is skipped was added
            // by the colouring.
            i = coloured.find('m', i);
            continue;
        }
        stripped += coloured[i];
    }
    EXPECT_EQ(stripped, format_line(time, 0s, Level::Warn, "tavrin", "careful"));
}

}  // namespace
}  // namespace cloudapi::kit::logging
