/*
 * Turns JSON values that arrive in several shapes into one C++ type each, or into a JsonError with
 * a short text. Decimal text goes through parse_digits and fixed-width date parts through
 * fixed_number; both rest on all_digits, so a sign must be taken off by the caller. The three time
 * readers reduce their input to a sign, whole seconds and nanoseconds and end in
 * filetime_from_signed_seconds, which applies the tick limits and the shift from the Unix epoch.
 * Nothing here keeps state between calls.
 */
#include "storages/api115_common/lenient_fields.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace cloudapi::storages::api115_common {

using kit::CoreError;
using kit::ErrorKind;
using kit::FileTime;
using kit::OrderedJson;
using kit::Result;
using kit::fail;
using kit::kFileTimeTicksPerSecond;
using kit::kUnixEpochFileTime;
using kit::make_error;

namespace {

constexpr std::uint64_t kMaxTicks = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::unexpected<CoreError> bad(std::string text) { return fail(make_error(ErrorKind::JsonError, std::move(text))); }

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// from_chars reports a value past 64 bits through ec, so 18446744073709551615 parses and
// 18446744073709551616 gives nullopt. The digit check comes first and also refuses empty text.
std::optional<std::uint64_t> parse_digits(std::string_view text) {
    if (!all_digits(text)) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Fixed-width decimal field of `text` at `pos`.
std::optional<int> fixed_number(std::string_view text, std::size_t pos, std::size_t width) {
    // Checked before substr, which throws when pos lies past the end; callers can therefore probe
    // short text and get nullopt.
    if (pos + width > text.size()) return std::nullopt;
    auto digits = text.substr(pos, width);
    if (!all_digits(digits)) return std::nullopt;
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so that a leap day falls at its end and January and February
    // belong to the year before. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe
    // 135080; 4 * 146097 + 135080 is 719468, and the final subtraction gives day 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(int year, int month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month must already be 1 to 12, since it indexes the table unchecked. 2000 has a 29th of
    // February, 1900 has not.
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

Result<bool> deserialize_bool_or_int(const OrderedJson& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) {
        auto n = kit::json_detail::as_signed(value);
        if (n && *n >= std::numeric_limits<std::int32_t>::min() && *n <= std::numeric_limits<std::int32_t>::max()) {
            return *n == 1;
        }
    }
    return bad("expected a boolean or an integer");
}

Result<std::uint64_t> deserialize_string_or_number(const OrderedJson& value) {
    if (value.is_number()) {
        if (value.is_number_unsigned()) return value.get<std::uint64_t>();
        if (value.is_number_integer()) {
            auto n = kit::json_detail::as_signed(value);
            if (n && *n >= 0) return static_cast<std::uint64_t>(*n);
        }
        return bad("Invalid number");
    }
    if (value.is_string()) {
        std::string_view text = value.get_ref<const std::string&>();
        // One plus at most is dropped: "+12" gives 12, while "++12", "+" and "-3" fail in
        // parse_digits.
        if (text.starts_with('+')) text.remove_prefix(1);
        auto parsed = parse_digits(text);
        if (!parsed) return bad("invalid digit found in string");
        return *parsed;
    }
    return bad("wrong type");
}

Result<FileTime> filetime_from_signed_seconds(bool negative, std::uint64_t seconds, std::uint32_t nanos) {
    // Bounds the seconds before the multiplication so that it cannot wrap. The ticks that nanos
    // can add, at most 42949672, still fit in 64 bits, and the next check catches a sum past the
    // limit.
    if (seconds > kMaxTicks / kFileTimeTicksPerSecond) return bad("time out of range");
    const std::uint64_t units = seconds * kFileTimeTicksPerSecond + nanos / 100;
    if (units > kMaxTicks) return bad("time out of range");
    if (negative) {
        // Before the epoch the result is a difference of unsigned numbers, so units may at most
        // equal kUnixEpochFileTime, which gives tick 0.
        if (units > kUnixEpochFileTime) return bad("time out of range");
        return kUnixEpochFileTime - units;
    }
    if (units > kMaxTicks - kUnixEpochFileTime) return bad("time out of range");
    return kUnixEpochFileTime + units;
}

Result<FileTime> deserialize_timestamp_seconds(const OrderedJson& value) {
    if (!value.is_number_integer()) return bad("expected an integer of seconds");
    auto n = kit::json_detail::as_signed(value);
    if (!n) return bad("time out of range");
    const bool negative = *n < 0;
    // Negating the smallest int64 would overflow, so one is added before the negation and again
    // after it: -5 goes to -4, 4, then 5.
    const std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(-(*n + 1)) + 1 : static_cast<std::uint64_t>(*n);
    return filetime_from_signed_seconds(negative, magnitude, 0);
}

Result<FileTime> deserialize_timestamp_seconds_text(const OrderedJson& value) {
    if (!value.is_string()) return bad("expected a string of seconds");
    std::string_view text = value.get_ref<const std::string&>();
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        // The sign is kept apart from the digits, so "-0.5" stays negative although its whole part
        // is 0.
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::string_view whole = text;
    std::string_view fraction;
    bool has_fraction = false;
    if (auto point = text.find('.'); point != std::string_view::npos) {
        whole = text.substr(0, point);
        fraction = text.substr(point + 1);
        has_fraction = true;
        if (fraction.find('.') != std::string_view::npos) return bad("too many points");
    }
    auto seconds = parse_digits(whole);
    if (!seconds) return bad("invalid seconds");
    std::uint32_t nanos = 0;
    if (has_fraction) {
        if (fraction.empty() || fraction.size() > 9 || !all_digits(fraction)) return bad("invalid fraction");
        for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    }
    return filetime_from_signed_seconds(negative, *seconds, nanos);
}

Result<FileTime> deserialize_datetime_string(const OrderedJson& value) {
    if (!value.is_string()) return bad("expected a date-time string");
    std::string_view text = value.get_ref<const std::string&>();
    auto year = fixed_number(text, 0, 4);
    auto month = fixed_number(text, 5, 2);
    auto day = fixed_number(text, 8, 2);
    auto hour = fixed_number(text, 11, 2);
    auto minute = fixed_number(text, 14, 2);
    auto second = fixed_number(text, 17, 2);
    // The minimum of 20 characters demands something after the seconds, where the zone or fraction
    // starts, and makes the reads of index 10 and 19 below valid.
    if (!year || !month || !day || !hour || !minute || !second || text.size() < 20 || text[4] != '-' ||
        text[7] != '-' || text[13] != ':' || text[16] != ':') {
        return bad("invalid date-time");
    }
    const char separator = text[10];
    if (separator != 'T' && separator != 't' && separator != ' ') return bad("invalid date-time separator");
    // The month is tested before days_in_month uses it as an index. Second 60 is let through and
    // counts as second 0 of the next minute.
    if (*month < 1 || *month > 12 || *day < 1 || *day > static_cast<int>(days_in_month(*year, *month)) ||
        *hour > 23 || *minute > 59 || *second > 60) {
        return bad("date-time out of range");
    }
    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (text[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits past the ninth are consumed but dropped, which also keeps nanos from
            // overflowing.
            if (pos - start < 9) nanos = nanos * 10 + (text[pos] - '0');
            ++pos;
        }
        if (pos == start) return bad("invalid fraction");
        for (std::size_t n = pos - start; n < 9; ++n) nanos *= 10;
    }
    std::int64_t offset_seconds = 0;
    std::string_view zone = text.substr(pos);
    if (zone == "Z" || zone == "z") {
        offset_seconds = 0;
    } else {
        int sign = 0;
        if (zone.starts_with('+')) {
            sign = 1;
            zone.remove_prefix(1);
        } else if (zone.starts_with('-')) {
            sign = -1;
            zone.remove_prefix(1);
        } else if (zone.starts_with("\xE2\x88\x92")) {
            sign = -1;
            zone.remove_prefix(3);
        }
        auto oh = fixed_number(zone, 0, 2);
        auto om = fixed_number(zone, 3, 2);
        // A zone without a sign, an empty one included, leaves sign at 0 and fails here. The
        // length is tested before zone[2] is read.
        if (sign == 0 || zone.size() != 5 || zone[2] != ':' || !oh || !om || *oh > 23 || *om > 59) {
            return bad("invalid offset");
        }
        offset_seconds = sign * (*oh * 3600 + *om * 60);
    }
    const std::int64_t unix_seconds = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                                      *hour * 3600 + *minute * 60 + *second - offset_seconds;
    // The fraction points forward in time even before 1970, so it cannot share the sign of the
    // seconds. For 1969-12-31T23:59:59.5Z unix_seconds is -1; the base lies one second before the
    // epoch, and adding the fraction's 5000000 ticks ends half a second before it.
    if (unix_seconds < 0) {
        // Whole seconds back, then the fraction forward again.
        auto base = filetime_from_signed_seconds(true, static_cast<std::uint64_t>(-unix_seconds), 0);
        if (!base) return base;
        return *base + nanos / 100;
    }
    return filetime_from_signed_seconds(false, static_cast<std::uint64_t>(unix_seconds), nanos);
}

}  // namespace cloudapi::storages::api115_common
