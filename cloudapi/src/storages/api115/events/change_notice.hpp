// The change notice a 115 web account sends after its own changes while the
// user listens to cloud events: one POST of "api_method=get_my_q" to the
// notice host, after a delay that keeps notices 60 s apart.
#pragma once

#include <optional>
#include <string_view>

#include "storages/api115/events/event_context.hpp"
#include "kit/clock.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api115::events {

using kit::Clock;
using kit::Result;
using kit::Task;
using kit::VoidResult;

struct BehaviorNotifyResult {
    bool state = false;
    std::int32_t err_code = 0;
    std::string message;
};

// "state", "err_code" (or "errCode") and "message", all required.
Result<BehaviorNotifyResult> read_behavior_notify_result(std::string_view text);

// Waits `delay`, sends the notice and logs the answer. A failed request or
// an unreadable answer is returned, not logged.
Task<VoidResult> send_file_change_notify_to_server(EventContext context, Clock::Duration delay);

}  // namespace cloudapi::storages::api115::events
