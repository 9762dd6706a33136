/*
 * Converts between FILETIME ticks, Unix seconds and the system clock by shifting with the
 * 1601-to-1970 offset. The scales differ in range, so conversions that could leave their target's
 * range test the bounds first and clamp instead of wrapping. The current time is the system-clock
 * conversion applied to now.
 */
#include "filetime.hpp"

#include <limits>
#include <type_traits>

namespace cloudapi::kit {

namespace {

// 11644473600 seconds lie between 1601 and 1970.
constexpr std::int64_t kEpochSeconds =
    static_cast<std::int64_t>(kUnixEpochFileTime / kFileTimeTicksPerSecond);
constexpr std::int64_t kMaxUnixSeconds =
    static_cast<std::int64_t>(std::numeric_limits<FileTime>::max() / kFileTimeTicksPerSecond) -
    kEpochSeconds;

using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

}  // namespace

FileTime filetime_now() { return filetime_from_system_clock(std::chrono::system_clock::now()); }

FileTime filetime_from_unix_seconds(std::int64_t seconds) {
    if (seconds <= -kEpochSeconds) {
        return 0;
    }
    // Tested before the addition below, which could overflow for huge inputs.
    if (seconds > kMaxUnixSeconds) {
        return std::numeric_limits<FileTime>::max();
    }
    return static_cast<FileTime>(seconds + kEpochSeconds) * kFileTimeTicksPerSecond;
}

std::int64_t filetime_to_unix_seconds(FileTime time) {
    // Dividing the unsigned count first makes truncation a floor: one tick before 1970 gives
    // 11644473599 - 11644473600 = -1.
    return static_cast<std::int64_t>(time / kFileTimeTicksPerSecond) - kEpochSeconds;
}

std::uint64_t system_time_to_unix_secs(FileTime time) {
    // Without this the unsigned subtraction would wrap to a huge count.
    if (time < kUnixEpochFileTime) return 0;
    return (time - kUnixEpochFileTime) / kFileTimeTicksPerSecond;
}

FileTime filetime_from_system_clock(std::chrono::system_clock::time_point time) {
    // A nanosecond clock spans 1677-2262, inside the FILETIME range.
    static_assert(std::is_same_v<std::chrono::system_clock::duration, std::chrono::nanoseconds>);
    // With floor, 1 ns before 1970 falls in tick -1; duration_cast would move it to tick 0.
    const std::int64_t ticks = std::chrono::floor<Ticks>(time.time_since_epoch()).count();
    return static_cast<FileTime>(ticks + static_cast<std::int64_t>(kUnixEpochFileTime));
}

std::chrono::system_clock::time_point filetime_to_system_clock(FileTime time) {
    using Tp = std::chrono::system_clock::time_point;
    // Bounds rounded towards zero, so converting them back cannot overflow.
    constexpr std::int64_t max_ticks =
        std::chrono::duration_cast<Ticks>(Tp::duration::max()).count();
    constexpr std::int64_t min_ticks =
        std::chrono::duration_cast<Ticks>(Tp::duration::min()).count();
    if (time > static_cast<FileTime>(std::numeric_limits<std::int64_t>::max())) {
        return Tp::max();
    }
    const std::int64_t ticks =
        static_cast<std::int64_t>(time) - static_cast<std::int64_t>(kUnixEpochFileTime);
    if (ticks > max_ticks) {
        return Tp::max();
    }
    // FILETIME 0 gives -116444736000000000 ticks, below the bound of -92233720368547758, so 1601
    // becomes the clock's minimum.
    if (ticks < min_ticks) {
        return Tp::min();
    }
    return Tp(std::chrono::duration_cast<Tp::duration>(Ticks(ticks)));
}

}  // namespace cloudapi::kit
