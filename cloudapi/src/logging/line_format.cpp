/*
 * Turns a log event into one line of text, plain or with terminal colours. Both forms share the
 * timestamp and the level label and differ only in the escape codes around the parts. The UTC
 * offset is passed into each call, so formatting does not look up the time zone;
 * read_local_utc_offset gets such a value from the system.
 */
#include "logging/line_format.hpp"

#include <ctime>

#include <fmt/format.h>

namespace cloudapi::logging {

namespace {

std::string_view level_colour(Level level) {
    switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    }
    return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

Result<std::chrono::seconds> read_local_utc_offset() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr)
        return fail(ErrorKind::Other, "cannot determine the local offset from UTC");
    // tm_gmtoff is in seconds east of UTC for this moment, daylight saving included, so a later
    // clock change shows only after another read.
    std::chrono::seconds offset{local.tm_gmtoff};
    if (offset > kMaxUtcOffset || offset < -kMaxUtcOffset)
        return fail(ErrorKind::Other,
                    fmt::format("local offset from UTC out of range: {} s", offset.count()));
    return offset;
}

std::string format_timestamp(std::chrono::system_clock::time_point time,
                             std::chrono::seconds utc_offset) {
    using namespace std::chrono;
    // floor rounds down for times before 1970 too, where a cast would round towards zero. The
    // offset is added before the day is cut off, so 23:30 UTC with 3600 s gives 00:30 on the next
    // date.
    auto local = floor<milliseconds>(time) + utc_offset;
    auto day = floor<days>(local);
    year_month_day date{day};
    // The difference is in milliseconds, so the subseconds are 0 to 999 and fit three digits.
    hh_mm_ss clock{local - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                       clock.subseconds().count());
}

// Labels are padded to five characters so that the targets line up.
std::string_view level_label(Level level) {
    switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    }
    return "";
}

std::string format_line(std::chrono::system_clock::time_point time, std::chrono::seconds utc_offset,
                        Level level, std::string_view target, std::string_view message) {
    return fmt::format("{} {} {}: {}\n", format_timestamp(time, utc_offset), level_label(level),
                       target, message);
}

std::string format_colored_line(std::chrono::system_clock::time_point time,
                                std::chrono::seconds utc_offset, Level level,
                                std::string_view target, std::string_view message) {
    // Each style is closed by a reset before the next part, so the message is printed in the
    // terminal's default style.
    return fmt::format("{}{}{} {}{}{} {}{}:{} {}\n", kDim, format_timestamp(time, utc_offset),
                       kReset, level_colour(level), level_label(level), kReset, kDim, target,
                       kReset, message);
}

}  // namespace cloudapi::logging
