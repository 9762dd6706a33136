/*
 * Tells whether a destination needs a walk now, and for which reason. destination_due checks for a
 * missing finish time, then the interval, then the time schedules, and the first that holds wins.
 * schedule_moment places a schedule's time on the local date of now, with resolve sorting out
 * daylight saving. Nothing is remembered here: a destination stops being due once its
 * last_finish_time moves on.
 */
#include "jobs/backup/schedule.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kit/filetime.hpp"

namespace cloudapi::jobs::backup {

using kit::filetime_to_system_clock;

namespace {

std::tm local_tm(std::time_t secs) {
    std::tm out{};
    localtime_r(&secs, &out);
    return out;
}

// The time the local fields give under the given daylight-saving guess,
// when that reading is consistent.
std::optional<std::time_t> resolve(std::tm fields, int isdst) {
    fields.tm_isdst = isdst;
    // Kept aside because mktime rewrites the fields it is given.
    const int hour = fields.tm_hour, minute = fields.tm_min, second = fields.tm_sec, day = fields.tm_mday;
    const std::time_t secs = std::mktime(&fields);
    if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
    const std::tm back = local_tm(secs);
    // mktime shifts a time that does not exist or a wrong daylight-saving guess instead of
    // failing, so only a result that reads back unchanged is accepted.
    if (back.tm_hour != hour || back.tm_min != minute || back.tm_sec != second || back.tm_mday != day ||
        back.tm_isdst != isdst) {
        return std::nullopt;
    }
    return secs;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> schedule_moment(const TimeSchedule& schedule,
                                                                     std::chrono::system_clock::time_point now) {
    const auto now_secs = std::chrono::system_clock::to_time_t(now);
    const auto sub_second = now - std::chrono::system_clock::from_time_t(now_secs);
    std::tm fields = local_tm(now_secs);
    fields.tm_hour = static_cast<int>(schedule.hour);
    fields.tm_min = static_cast<int>(schedule.minute);
    fields.tm_sec = static_cast<int>(schedule.second);
    const auto standard = resolve(fields, 0);
    const auto daylight = resolve(fields, 1);
    // Neither reading holds when the clock skips this time in spring, and both hold when it comes
    // twice in autumn; in both cases the schedule has no moment that day.
    if (standard.has_value() == daylight.has_value()) return std::nullopt;
    return std::chrono::system_clock::from_time_t(standard ? *standard : *daylight) + sub_second;
}

Due destination_due(const Backup& backup, const Destination& destination, std::chrono::system_clock::time_point now) {
    if (!destination.last_finish_time) return {DueReason::NeverFinished, {}};
    const auto last = filetime_to_system_clock(*destination.last_finish_time);
    // With a finish time in the future, as after the clock was set back, elapsed would be negative
    // and turn into a huge unsigned number, making the walk due at once.
    if (backup.walk_through_interval != 0 && last <= now) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last).count();
        if (static_cast<std::uint64_t>(elapsed) > backup.walk_through_interval) return {DueReason::Interval, {}};
    }
    if (!backup.time_schedules_enabled || backup.time_schedules.empty()) return {};
    const int weekday = local_tm(std::chrono::system_clock::to_time_t(now)).tm_wday;
    for (const auto& schedule : backup.time_schedules) {
        if (!schedule.is_enabled) continue;
        // A list that is present but empty matches no day, unlike an absent one.
        if (schedule.days_of_week &&
            std::ranges::find(*schedule.days_of_week, static_cast<std::uint32_t>(weekday)) ==
                schedule.days_of_week->end()) {
            continue;
        }
        if (schedule.hour >= 24 || schedule.minute >= 60 || schedule.second >= 60) continue;
        const auto moment = schedule_moment(schedule, now);
        if (!moment) continue;
        // Schedule 03:00, last finish yesterday 03:20, now 09:00: due, so a missed time is made up
        // later that day. After a finish at 09:10 it rests until tomorrow. Only today's moment is
        // looked at, so a 23:50 missed before midnight is not made up at 00:10.
        if (*moment <= now && last < *moment) return {DueReason::Schedule, schedule};
    }
    return {};
}

std::string schedule_debug(const TimeSchedule& schedule) {
    return fmt::format("TimeSchedule {{ hour: {}, minute: {}, second: {}, days_of_week: {}, is_enabled: {} }}",
                       schedule.hour, schedule.minute, schedule.second,
                       schedule.days_of_week ? fmt::format("Some({})", *schedule.days_of_week) : "None",
                       schedule.is_enabled);
}

}  // namespace cloudapi::jobs::backup
