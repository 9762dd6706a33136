// When a destination of a backup is due for a walk: never finished, its
// interval elapsed, or a time schedule of today reached since its last
// finish.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "jobs/backup/records.hpp"

namespace cloudapi::jobs::backup {

enum class DueReason { NotDue, NeverFinished, Interval, Schedule };

struct Due {
    DueReason reason = DueReason::NotDue;
    // The schedule that fired (Schedule).
    std::optional<TimeSchedule> schedule;
};

// The destination's due test at `now` with the local time zone. A schedule
// whose local moment today does not exist or is ambiguous (a clock change)
// is skipped.
Due destination_due(const Backup& backup, const Destination& destination,
                    std::chrono::system_clock::time_point now);

// Today's moment of the schedule in local time, or nothing when that local
// time does not exist or occurs twice.
std::optional<std::chrono::system_clock::time_point> schedule_moment(const TimeSchedule& schedule,
                                                                     std::chrono::system_clock::time_point now);

std::string schedule_debug(const TimeSchedule& schedule);

}  // namespace cloudapi::jobs::backup
