// Dates of other storages' replies, given as local times of UTC+08:00.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storages/apilocalfile/utc8_datetime.hpp"

using namespace std::chrono;
using cloudapi::storages::apilocalfile::parse_utc8_datetime;

namespace {

// Builds the expected instant directly in UTC, so that the expectation does not depend on the
// eight-hour shift under test.
sys_seconds utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) + seconds(s);
}

TEST(Utc8Datetime, ReadsEightHoursAheadOfUtc) {
    struct Case {
        std::string text;
        sys_seconds expected;
    };
    // Eight hours are taken off the written time. 08:00:00 on 1 May is midnight UTC, one second
    // less falls back to 30 April, and midnight on New Year's Day lands in the old year. Fields
    // without leading zeros are read too.
    const std::vector<Case> cases = {
        {"2024-05-01 08:00:00", utc(2024, 5, 1, 0, 0, 0)},
        {"2024-05-01 07:59:59", utc(2024, 4, 30, 23, 59, 59)},
        {"2024-01-01 00:00:00", utc(2023, 12, 31, 16, 0, 0)},
        {"2024-02-29 12:30:05", utc(2024, 2, 29, 4, 30, 5)},
        {"2024-5-1 8:0:0", utc(2024, 5, 1, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_utc8_datetime(c.text), c.expected) << c.text;
        // The JSON overload has to agree with the text overload for a string value.
        EXPECT_EQ(parse_utc8_datetime(nlohmann::json(c.text)), c.expected) << c.text;
    }
}

TEST(Utc8Datetime, AnythingElseIsTheCurrentTime) {
    // The text must match to its end and name a real date and time, so a trailing space, 29
    // February 2023 and hour 24 are all refused. Values that are not strings, even a plausible
    // number, take the same fallback.
    const std::vector<nlohmann::json> cases = {
        "2024-05-01",
        "2024-05-01T08:00:00",
        "2024-05-01 08:00:00.5",
        "2024-05-01 08:00:00 ",
        "2023-02-29 08:00:00",
        "2024-13-01 08:00:00",
        "2024-05-01 24:00:00",
        // Outside the clock's range: no time to give.
        "1012-01-02 03:04:05",
        "0000-01-01 00:00:00",
        "2263-01-01 00:00:00",
        "9999-12-31 23:59:59",
        "",
        1714521600,
        nullptr,
        nlohmann::json::object(),
    };
    for (const auto& field : cases) {
        // The fallback reads the clock during the call, so its exact value is unknown; two
        // readings around the call bound it.
        auto before = system_clock::now();
        auto parsed = parse_utc8_datetime(field);
        auto after = system_clock::now();
        EXPECT_TRUE(parsed >= before && parsed <= after) << field.dump();
    }
}

}  // namespace
