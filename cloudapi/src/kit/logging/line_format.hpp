// The single-line form of a log event, shared by all three sinks:
// "2025-03-07 14:05:09.042  INFO cloudapi::fs: message" in local time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"
#include "kit/logging/logging.hpp"

namespace cloudapi::kit::logging {

// The farthest a local offset from UTC may lie: 25:59:59.
inline constexpr std::chrono::seconds kMaxUtcOffset{93599};

// The local offset from UTC right now, in whole seconds. Fails when the
// system reports none or one beyond kMaxUtcOffset.
Result<std::chrono::seconds> read_local_utc_offset();

// "YYYY-MM-DD HH:MM:SS.mmm" of `time` shifted by `utc_offset`.
std::string format_timestamp(std::chrono::system_clock::time_point time,
                             std::chrono::seconds utc_offset);

// The level in capitals, right-aligned in five characters (" INFO").
std::string_view level_label(Level level);

// A complete line with its line end. The terminal's form adds ANSI colours.
// Control characters in the target or message other than line end and tab
// are written as "\u{1b}" so that logged outside text cannot drive a terminal.
// `spans`: the enclosing spans' prefixes, outermost first ("a:b{x=1}:"),
// written with one blank after them; empty for none.
std::string format_line(std::chrono::system_clock::time_point time, std::chrono::seconds utc_offset,
                        Level level, std::string_view target, std::string_view message,
                        std::string_view spans = {});
std::string format_colored_line(std::chrono::system_clock::time_point time,
                                std::chrono::seconds utc_offset, Level level,
                                std::string_view target, std::string_view message,
                                std::string_view spans = {});

}  // namespace cloudapi::kit::logging
