/*
 * Converts between FILETIME ticks of 100 ns and protobuf timestamps. Both directions compute in
 * 128 bits, round towards the past with floor_div, and clamp to the target's range instead of
 * wrapping.
 */
#include "grpc_server/timestamp.hpp"

#include <cstdint>
#include <limits>

namespace cloudapi::grpc_server {

using kit::FileTime;
using kit::kFileTimeTicksPerSecond;
using kit::kUnixEpochFileTime;

namespace {

constexpr std::int64_t kTicksPerSecond = static_cast<std::int64_t>(kFileTimeTicksPerSecond);
constexpr std::int64_t kNanosPerTick = 100;
// 9999-12-31T23:59:59.9999999 UTC, the last moment a Timestamp may hold at
// FILETIME's resolution.
constexpr std::int64_t kLastTimestampSeconds = 253402300799;
// Adds the last tick of the final second, so its fraction survives the clamp.
constexpr FileTime kLastTimestampFileTime =
    static_cast<FileTime>(kLastTimestampSeconds) * kFileTimeTicksPerSecond + kUnixEpochFileTime +
    (kFileTimeTicksPerSecond - 1);

// C++ division truncates towards zero, so -1 / 10000000 would give 0; this gives -1.
__int128 floor_div(__int128 value, __int128 divisor) {
    const __int128 quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

}  // namespace

google::protobuf::Timestamp timestamp_from_filetime(FileTime time) {
    if (time > kLastTimestampFileTime) {
        time = kLastTimestampFileTime;
    }
    // Widened before subtracting, so times before 1970 become negative. One tick before the epoch
    // gives second -1 and remainder 9999999, hence 999999900 nanoseconds.
    const __int128 ticks = static_cast<__int128>(time) - static_cast<__int128>(kUnixEpochFileTime);
    const __int128 seconds = floor_div(ticks, kTicksPerSecond);
    const __int128 remainder = ticks - seconds * kTicksPerSecond;
    google::protobuf::Timestamp timestamp;
    timestamp.set_seconds(static_cast<std::int64_t>(seconds));
    timestamp.set_nanos(static_cast<std::int32_t>(remainder * kNanosPerTick));
    return timestamp;
}

FileTime filetime_from_timestamp(const google::protobuf::Timestamp& timestamp) {
    // Seconds times ticks can exceed 64 bits. Nanoseconds are floored too: -50 becomes -1 tick,
    // and 199 becomes 1.
    const __int128 ticks = static_cast<__int128>(timestamp.seconds()) * kTicksPerSecond +
                           floor_div(timestamp.nanos(), kNanosPerTick) +
                           static_cast<__int128>(kUnixEpochFileTime);
    if (ticks < 0) {
        return 0;
    }
    if (ticks > static_cast<__int128>(std::numeric_limits<FileTime>::max())) {
        return std::numeric_limits<FileTime>::max();
    }
    return static_cast<FileTime>(ticks);
}

}  // namespace cloudapi::grpc_server
