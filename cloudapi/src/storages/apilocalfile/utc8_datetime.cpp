/*
 * Turns date texts in UTC+08:00 into system clock instants. The public overloads all end in one
 * strict parser that walks the text with a shared position, and the current time replaces whatever
 * that parser or the JSON type check turns down.
 */
#include "storages/apilocalfile/utc8_datetime.hpp"

#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

namespace cloudapi::storages::apilocalfile {
namespace {

// Reads `min`..`max` digits at `pos`.
std::optional<int> read_number(std::string_view text, std::size_t& pos, std::size_t min,
                               std::size_t max) {
    // Takes digits greedily up to `max` and moves `pos` only on success. With 1 to 2 digits
    // allowed, "123" gives 12 and leaves the 3 for the next check to refuse.
    std::size_t end = pos;
    while (end < text.size() && end - pos < max && text[end] >= '0' && text[end] <= '9') {
        ++end;
    }
    if (end - pos < min) {
        return std::nullopt;
    }
    int value = 0;
    // Cannot fail here: the callers ask for at least one digit and at most four, which fits an
    // int.
    std::from_chars(text.data() + pos, text.data() + end, value);
    pos = end;
    return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

std::optional<std::chrono::system_clock::time_point> parse(std::string_view text) {
    using namespace std::chrono;
    std::size_t pos = 0;
    auto y = read_number(text, pos, 4, 4);
    if (!y || !expect(text, pos, '-')) return std::nullopt;
    auto mo = read_number(text, pos, 1, 2);
    if (!mo || !expect(text, pos, '-')) return std::nullopt;
    auto d = read_number(text, pos, 1, 2);
    if (!d || !expect(text, pos, ' ')) return std::nullopt;
    auto h = read_number(text, pos, 1, 2);
    if (!h || !expect(text, pos, ':')) return std::nullopt;
    auto mi = read_number(text, pos, 1, 2);
    if (!mi || !expect(text, pos, ':')) return std::nullopt;
    auto s = read_number(text, pos, 1, 2);
    // The text must end right after the seconds, so a fraction or a zone suffix is refused.
    if (!s || pos != text.size()) return std::nullopt;
    year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                        day{static_cast<unsigned>(*d)}};
    // A leap second (60) is the first second of the next minute.
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    // Taking off eight hours can change the day: 2024-05-01 07:30:00 becomes 2024-04-30 23:30:00
    // UTC.
    const sys_seconds at = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) - hours(8);
    // The clock counts nanoseconds: about 292 years either side of 1970.
    constexpr auto kEarliest = duration_cast<seconds>(system_clock::duration::min()) + seconds(1);
    constexpr auto kLatest = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
    // Checked while still in whole seconds, because the cast below would overflow for a year such
    // as 9999.
    if (at.time_since_epoch() < kEarliest || at.time_since_epoch() > kLatest) return std::nullopt;
    return time_point_cast<system_clock::duration>(at);
}

}  // namespace

std::chrono::system_clock::time_point parse_utc8_datetime(std::string_view text) {
    return parse(text).value_or(std::chrono::system_clock::now());
}

// Strings and literals convert equally well to a string view and to a JSON value, so without these
// exact overloads such calls would be ambiguous.
std::chrono::system_clock::time_point parse_utc8_datetime(const std::string& text) {
    return parse_utc8_datetime(std::string_view(text));
}

// `text` must point to a null-terminated string.
std::chrono::system_clock::time_point parse_utc8_datetime(const char* text) {
    return parse_utc8_datetime(std::string_view(text));
}

std::chrono::system_clock::time_point parse_utc8_datetime(const nlohmann::json& field) {
    if (!field.is_string()) {
        return std::chrono::system_clock::now();
    }
    return parse_utc8_datetime(std::string_view(field.get_ref<const std::string&>()));
}

}  // namespace cloudapi::storages::apilocalfile
