// When a destination is due: the interval, the time schedules in local
// time (with the days of the week and the days the clocks change).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "jobs/backup/schedule.hpp"
#include "kit/filetime.hpp"

namespace cloudapi::jobs::backup {

using cloudapi::kit::filetime_from_system_clock;

namespace {

using namespace std::chrono;

// Runs the test in a fixed time zone.
class ScopedZone {
public:
    // Sets TZ for the whole process and calls tzset so that the C time functions take up the new
    // zone. It must exist before the first call of local that relies on the zone.
    explicit ScopedZone(const char* zone) {
        // The value is copied into a string at once, because the pointer from getenv may no longer
        // hold after setenv.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts the old zone back, so that later tests in the same process see the one they started
    // with. An unset TZ is unset again, as an empty value is not the same thing.
    ~ScopedZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was not set at all.
    std::optional<std::string> previous_;
};

// A local time of the zone in force.
system_clock::time_point local(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    // std::tm counts years from 1900 and months from 0, so January 2024 is stored as 124 and 0.
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // -1 lets mktime find out whether summer time applies. With 0, noon on 2024-04-01 in Berlin
    // would be read as winter time and come out an hour late.
    fields.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&fields));
}

// No value for days means every day, an empty list means no day at all, and 1 stands for Monday.
Backup with_schedule(std::optional<std::vector<std::uint32_t>> days, std::uint32_t hour = 10,
                     std::uint32_t minute = 0) {
    Backup backup;
    backup.time_schedules_enabled = true;
    backup.time_schedules = {TimeSchedule{hour, minute, 0, std::move(days), true}};
    return backup;
}

// An enabled destination whose last walk ended at the given time.
Destination finished_at(system_clock::time_point time) {
    return Destination{"/d", true, filetime_from_system_clock(time)};
}

TEST(BackupSchedule, IntervalCountsWholeSecondsAfterTheLastFinish) {
    Backup backup;
    backup.walk_through_interval = 3600;
    // One fixed moment for all checks; reading the clock again would blur the one-second
    // difference between them.
    const auto now = system_clock::now();
    // The elapsed time must exceed the interval: 3600 seconds are not enough, 3601 are.
    EXPECT_EQ(destination_due(backup, finished_at(now - seconds(3600)), now).reason, DueReason::NotDue);
    EXPECT_EQ(destination_due(backup, finished_at(now - seconds(3601)), now).reason, DueReason::Interval);
    // A finish that lies in the future, as after the clock was set back, must not count as a huge
    // elapsed time.
    EXPECT_EQ(destination_due(backup, finished_at(now + hours(5)), now).reason, DueReason::NotDue);
    EXPECT_EQ(destination_due(backup, Destination{"/d", true, std::nullopt}, now).reason,
              DueReason::NeverFinished);
    // An interval of 0 switches the interval off, however old the last finish is.
    backup.walk_through_interval = 0;
    EXPECT_EQ(destination_due(backup, finished_at(now - hours(100)), now).reason, DueReason::NotDue);
}

TEST(BackupSchedule, ASchedulFiresOnItsDaysOnceAfterItsMoment) {
    ScopedZone zone("Europe/Berlin");
    // 2024-01-15 was a Monday.
    const auto monday_ten = local(2024, 1, 15, 10, 0, 0);
    // One minute before the scheduled moment, so that the moment falls between this finish and the
    // present.
    const auto before = finished_at(local(2024, 1, 15, 9, 59, 0));
    struct Case {
        const char* name;
        Backup backup;
        Destination destination;
        system_clock::time_point now;
        DueReason reason;
    };
    // A schedule fires when its moment is later than the last finish and not later than now:
    // finished 09:59, it is due at 10:00:00 but not at 09:59:59, and a finish at 10:00:05 uses it
    // up. Minute 60 after hour 9 must not roll over to 10:00, which would be due. A moment that
    // the clock change skips or repeats does not fire that day.
    const std::vector<Case> cases = {
        {"monday at the moment", with_schedule(std::vector<std::uint32_t>{1}), before, monday_ten, DueReason::Schedule},
        {"monday before the moment", with_schedule(std::vector<std::uint32_t>{1}), before,
         monday_ten - seconds(1), DueReason::NotDue},
        {"already walked after it", with_schedule(std::vector<std::uint32_t>{1}),
         finished_at(monday_ten + seconds(5)), monday_ten + minutes(1), DueReason::NotDue},
        {"tuesday", with_schedule(std::vector<std::uint32_t>{1}), finished_at(local(2024, 1, 16, 9, 0, 0)),
         local(2024, 1, 16, 11, 0, 0), DueReason::NotDue},
        {"every day", with_schedule(std::nullopt), finished_at(local(2024, 1, 16, 9, 0, 0)),
         local(2024, 1, 16, 11, 0, 0), DueReason::Schedule},
        {"no day", with_schedule(std::vector<std::uint32_t>{}), before, monday_ten, DueReason::NotDue},
        {"hour 24", with_schedule(std::nullopt, 24), before, monday_ten, DueReason::NotDue},
        {"minute 60", with_schedule(std::nullopt, 9, 60), before, monday_ten, DueReason::NotDue},
        // 2024-03-31 02:30 does not exist in Berlin; 2024-10-27 02:30 happens twice.
        {"a local time that does not exist", with_schedule(std::nullopt, 2, 30),
         finished_at(local(2024, 3, 30, 12, 0, 0)), local(2024, 3, 31, 12, 0, 0), DueReason::NotDue},
        {"a local time that happens twice", with_schedule(std::nullopt, 2, 30),
         finished_at(local(2024, 10, 26, 12, 0, 0)), local(2024, 10, 27, 12, 0, 0), DueReason::NotDue},
        {"the day after the change", with_schedule(std::nullopt, 2, 30),
         finished_at(local(2024, 3, 31, 12, 0, 0)), local(2024, 4, 1, 12, 0, 0), DueReason::Schedule},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the rows are const and the flag is changed below.
        auto backup = c.backup;
        EXPECT_EQ(destination_due(backup, c.destination, c.now).reason, c.reason);
        // The same row with schedules switched off must never be due, which shows that the
        // schedule alone caused the result above.
        backup.time_schedules_enabled = false;
        EXPECT_EQ(destination_due(backup, c.destination, c.now).reason, DueReason::NotDue);
    }
}

}  // namespace
}  // namespace cloudapi::jobs::backup
