// One load of a 115 web account's activity list: the activities since the
// stored read point (less 600 s of overlap), large ones completed page by
// page through the behaviour details, the new read point stored, and the
// file activities applied to the tree and the directory cache. An activity
// whose details fail holds the read point for at most three loads.
#pragma once

#include <string>
#include <vector>

#include "storages/api115/events/event_context.hpp"
#include "storages/api115/events/life_records.hpp"
#include "vfs/provider/types.hpp"
#include "kit/clock.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api115::events {

using kit::Clock;
using kit::Result;
using kit::Task;
using vfs::provider::CloudEventsResult;

// Waits `delay` on the process clock, then loads. Without a stored read
// point it only stores the current time and answers 0, 0, 0.
Task<Result<CloudEventsResult>> load_cloud_events_from_server(EventContext context, Clock::Duration delay);

// Every file record of one activity, page by page. `sent` is set once a
// page request goes out: a failure before it meets every later try too.
Task<Result<std::vector<LifeItemFile>>> get_behavior_details(const EventContext& context, std::string date,
                                                              std::string behavior_type, bool& sent);

}  // namespace cloudapi::storages::api115::events
