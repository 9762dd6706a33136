/*
 * Builds the finished text of a log event, plain for files and coloured for the terminal. Both
 * forms combine a shifted timestamp and the level label with the spans, target and message, which
 * pass through escape_controls() first. The colour codes are added outside that step and so reach
 * the terminal intact. No state is shared between calls.
 */
#include "kit/logging/line_format.hpp"

#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace cloudapi::kit::logging {

namespace {

// ANSI foreground colours: magenta, blue, green, yellow and red from Trace to Error. A value
// outside the enumerators yields no colour.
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

// Control characters other than line end and tab, DEL, and the C1 controls
// (UTF-8 C2 80..C2 9F). Text from outside (names from a listing, a server's
// reply) must not steer the terminal of whoever reads the log.
std::size_t control_length(std::string_view text, std::size_t i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // controls below 0x20, which would break non-ASCII text.
    auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F)
        return 1;
    if (byte == 0xC2 && i + 1 < text.size()) {
        auto next = static_cast<unsigned char>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9F)
            return 2;
    }
    return 0;
}

// `text` itself, or in `storage` a copy with each control character written
// as "\u{..}".
std::string_view escape_controls(std::string_view text, std::string& storage) {
    // Text without control characters is returned without a copy. The result points into text or
    // storage, so both must outlive it.
    std::size_t i = 0;
    while (i < text.size() && control_length(text, i) == 0)
        ++i;
    if (i == text.size())
        return text;
    storage.assign(text.substr(0, i));
    while (i < text.size()) {
        std::size_t length = control_length(text, i);
        if (length == 0) {
            storage += text[i++];
            continue;
        }
        unsigned code = length == 1 ? static_cast<unsigned char>(text[i])
                                    : static_cast<unsigned char>(text[i + 1]);
        fmt::format_to(std::back_inserter(storage), "\\u{{{:x}}}", code);
        i += length;
    }
    return storage;
}

}  // namespace

Result<std::chrono::seconds> read_local_utc_offset() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr)
        return fail(ErrorKind::Other, "cannot determine the local offset from UTC");
    std::chrono::seconds offset{local.tm_gmtoff};
    if (offset > kMaxUtcOffset || offset < -kMaxUtcOffset)
        return fail(ErrorKind::Other,
                    fmt::format("local offset from UTC out of range: {} s", offset.count()));
    return offset;
}

std::string format_timestamp(std::chrono::system_clock::time_point time,
                             std::chrono::seconds utc_offset) {
    using namespace std::chrono;
    // Cutting to milliseconds first keeps the fraction at three digits. The shift comes before the
    // split into day and time, so the date can change: 23:30 UTC on 7 March with an offset of 3600
    // s becomes 00:30 on 8 March.
    auto local = floor<milliseconds>(time) + utc_offset;
    auto day = floor<days>(local);
    year_month_day date{day};
    hh_mm_ss clock{local - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                       clock.subseconds().count());
}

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
                        Level level, std::string_view target, std::string_view message,
                        std::string_view spans) {
    // Each part has its own storage because all three views must stay valid until fmt::format has
    // read them; a shared string would be overwritten by the next part.
    std::string target_storage;
    std::string message_storage;
    std::string spans_storage;
    return fmt::format("{} {} {}{}{}: {}\n", format_timestamp(time, utc_offset), level_label(level),
                       escape_controls(spans, spans_storage), spans.empty() ? "" : " ",
                       escape_controls(target, target_storage),
                       escape_controls(message, message_storage));
}

std::string format_colored_line(std::chrono::system_clock::time_point time,
                                std::chrono::seconds utc_offset, Level level,
                                std::string_view target, std::string_view message,
                                std::string_view spans) {
    std::string target_storage;
    std::string message_storage;
    std::string spans_storage;
    // The reset after the target ends the dim style, so the colon and message appear in the
    // terminal's normal style.
    return fmt::format("{}{}{} {}{}{} {}{}{}{}:{} {}\n", kDim, format_timestamp(time, utc_offset),
                       kReset, level_colour(level), level_label(level), kReset,
                       escape_controls(spans, spans_storage), spans.empty() ? "" : " ", kDim,
                       escape_controls(target, target_storage), kReset,
                       escape_controls(message, message_storage));
}

}  // namespace cloudapi::kit::logging
