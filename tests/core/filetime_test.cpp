/*
 * Checks the conversions between FILETIME values, which count 100-nanosecond ticks from 1601, and
 * both Unix seconds and the system clock. Exact pairs are tested in both directions, then the
 * places where the two ranges or resolutions differ, where results must clamp or round down.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "kit/filetime.hpp"

namespace cloudapi {

using cloudapi::kit::FileTime;
using cloudapi::kit::filetime_from_system_clock;
using cloudapi::kit::filetime_from_unix_seconds;
using cloudapi::kit::filetime_now;
using cloudapi::kit::filetime_to_system_clock;
using cloudapi::kit::filetime_to_unix_seconds;
using cloudapi::kit::kUnixEpochFileTime;

namespace {

using std::chrono::system_clock;

TEST(FileTime, UnixSecondsBothWays) {
    struct Case {
        std::int64_t unix_seconds;
        FileTime filetime;
    };
    // The third row by hand: 1700000000 + 11644473600 = 13344473600 seconds since 1601, times
    // 10,000,000 ticks gives 133444736000000000.
    const Case cases[] = {
        {0, kUnixEpochFileTime},
        {1, kUnixEpochFileTime + 10'000'000},
        {1700000000, 133444736000000000ULL},
        {-11644473600, 0},  // 1601-01-01
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filetime_from_unix_seconds(c.unix_seconds), c.filetime) << c.unix_seconds;
        EXPECT_EQ(filetime_to_unix_seconds(c.filetime), c.unix_seconds) << c.unix_seconds;
    }
    // Before 1601 clamps to the start; far future clamps to the end.
    EXPECT_EQ(filetime_from_unix_seconds(-11644473601), 0U);
    // Multiplying this many seconds by 10,000,000 would overflow 64 bits, so the range must be
    // checked before the arithmetic.
    EXPECT_EQ(filetime_from_unix_seconds(std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<FileTime>::max());
    // Partial seconds round towards the past.
    EXPECT_EQ(filetime_to_unix_seconds(kUnixEpochFileTime + 9'999'999), 0);
    // One tick before the epoch is a tiny fraction below zero. Plain integer division would
    // truncate it to 0; rounding down gives -1.
    EXPECT_EQ(filetime_to_unix_seconds(kUnixEpochFileTime - 1), -1);
}

TEST(FileTime, SystemClockBothWays) {
    const auto t = system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789LL));
    const FileTime ft = filetime_from_system_clock(t);
    // The fraction of 123,456,789 ns holds 1,234,567 whole ticks. The remaining 89 ns are lost, so
    // the way back ends in 700 rather than 789.
    EXPECT_EQ(ft, 133444736001234567ULL);
    EXPECT_EQ(filetime_to_system_clock(ft),
              system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'700LL)));
    // Before 1970 ticks still round towards the past.
    EXPECT_EQ(filetime_from_system_clock(system_clock::time_point(std::chrono::nanoseconds(-1))),
              kUnixEpochFileTime - 1);
    // Values outside the clock's span clamp instead of wrapping.
    EXPECT_EQ(filetime_to_system_clock(0), system_clock::time_point::min());
    EXPECT_EQ(filetime_to_system_clock(std::numeric_limits<FileTime>::max()),
              system_clock::time_point::max());

    const FileTime before = filetime_from_system_clock(system_clock::now());
    const FileTime now = filetime_now();
    EXPECT_GE(now, before);
}

}  // namespace
}  // namespace cloudapi
