#include "storages/api115/events/event_context.hpp"

#include "kit/clock.hpp"

namespace cloudapi::api::api115 {

FileTime event_clock_filetime() { return filetime_from_system_clock(clock().system_now()); }

std::uint64_t event_clock_unix_seconds() { return system_time_to_unix_secs(event_clock_filetime()); }

}  // namespace cloudapi::api::api115
