// FILETIME: 100-nanosecond ticks since 1601-01-01 00:00:00 UTC, the time
// stamp kept in entries, records and API messages.
#pragma once

#include <chrono>
#include <cstdint>

namespace cloudapi::kit {

using FileTime = std::uint64_t;

inline constexpr FileTime kUnixEpochFileTime = 116444736000000000ULL;
inline constexpr FileTime kFileTimeTicksPerSecond = 10'000'000ULL;

FileTime filetime_now();

// Times before 1601 clamp to 0; times past the FILETIME range clamp to its maximum.
FileTime filetime_from_unix_seconds(std::int64_t seconds);
// Whole seconds, rounded towards the past (so 1601 gives a negative count).
std::int64_t filetime_to_unix_seconds(FileTime time);
// Whole seconds since 1970, the remainder dropped; times before 1970 give 0.
std::uint64_t system_time_to_unix_secs(FileTime time);

FileTime filetime_from_system_clock(std::chrono::system_clock::time_point time);
std::chrono::system_clock::time_point filetime_to_system_clock(FileTime time);

}  // namespace cloudapi::kit
