/*
 * Reads the process clock once per call as FILETIME and derives the Unix seconds from that value,
 * so both forms share one source.
 */
#include "storages/api115/events/event_context.hpp"

#include "kit/clock.hpp"

namespace cloudapi::storages::api115::events {

using kit::FileTime;
using kit::clock;
using kit::filetime_from_system_clock;
using kit::system_time_to_unix_secs;

FileTime event_clock_filetime() { return filetime_from_system_clock(clock().system_now()); }

std::uint64_t event_clock_unix_seconds() { return system_time_to_unix_secs(event_clock_filetime()); }

}  // namespace cloudapi::storages::api115::events
