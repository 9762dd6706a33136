/*
 * Checks the conversion of file times to whole Unix seconds at the epoch, around it and at both
 * ends of the range.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kit/filetime.hpp"

namespace cloudapi {

using cloudapi::kit::FileTime;
using cloudapi::kit::kUnixEpochFileTime;
using cloudapi::kit::system_time_to_unix_secs;

namespace {

TEST(SystemTimeToUnixSecs, WholeSecondsSince1970AndNothingBelowZero) {
    struct Case {
        FileTime time;
        std::uint64_t seconds;
    };
    // 19,999,999 ticks at 10,000,000 per second is 1 second, since the fraction is dropped. Times
    // before the epoch give 0; an unsigned subtraction would wrap.
    const Case cases[] = {
        {kUnixEpochFileTime, 0},
        {kUnixEpochFileTime + 19'999'999, 1},
        {kUnixEpochFileTime - 1, 0},
        {0, 0},
        {std::numeric_limits<FileTime>::max(),
         (std::numeric_limits<FileTime>::max() - kUnixEpochFileTime) / 10'000'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(system_time_to_unix_secs(c.time), c.seconds) << c.time;
    }
}

}  // namespace
}  // namespace cloudapi
