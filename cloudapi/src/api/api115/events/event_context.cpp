/*
 * Derives both times from one clock: the seconds come from the FILETIME, with negative results
 * clamped to 0.
 */
#include "api/api115/events/event_context.hpp"

#include "util/clock.hpp"

namespace cloudapi::api::api115 {

FileTime event_clock_filetime() { return filetime_from_system_clock(clock().system_now()); }

std::uint64_t event_clock_unix_seconds() {
    const auto seconds = filetime_to_unix_seconds(event_clock_filetime());
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace cloudapi::api::api115
